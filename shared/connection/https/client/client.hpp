#pragma once

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/log/trivial.hpp>

#include "shared/connection/common/client/iclient.hpp"
#include "shared/logging/outside_input.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace orvi::connection::https::client {

// Frame of an HTTPS API client: one I/O context run by one worker thread and
// one TLS context, shared by the sessions of all its requests.
//
// The constructor, request, stop and the destructor belong to the owner's
// thread; every completion and both handlers of a request run on the worker.
template <typename Session>
class client : public common::client::iclient {
public:
    client(std::string name, std::string version)
        : name_(std::move(name)), version_(std::move(version)), tls_context_(boost::asio::ssl::context::tls_client),
          work_guard_(boost::asio::make_work_guard(io_context_)), worker_([this] { run(); })
    {
    }

    // Stops the worker first when it still runs. Never call it on the worker.
    ~client() override { stop(); }

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    const std::string& name() const override { return name_; }
    const std::string& version() const override { return version_; }

    void request(const std::string& host, std::uint16_t port, common::client::request& message,
                 common::client::response_handler on_response, common::client::error_handler on_error) override
    {
        const auto system = velmo::configuration::configuration::instance().get_operating_system().to_string();
        message.set(boost::beast::http::field::user_agent, name_ + "/" + version_ + " (" + system + ")");
        message.set(boost::beast::http::field::host, host);
        auto session = std::make_shared<Session>(io_context_, tls_context_, std::move(on_response), std::move(on_error));
        session->start(host, port, message);
    }

    // Ends the worker; requests in flight never call their handlers. Never
    // call it on the worker.
    void stop()
    {
        work_guard_.reset();
        io_context_.stop();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

private:
    // The worker talks to the cloud for a client's request: its lines are
    // outside input's.
    void run()
    {
        logging::outside_input attributed;
        for (;;) {
            try {
                io_context_.run();
                return;
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(error) << "[client_https_session] worker: " << e.what();
            } catch (...) {
                BOOST_LOG_TRIVIAL(error) << "[client_https_session] worker: unknown exception";
            }
        }
    }

    std::string name_;
    std::string version_;
    // Made before the worker starts, so that a failure leaves no thread behind.
    boost::asio::ssl::context tls_context_;
    boost::asio::io_context io_context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;
    std::thread worker_;
};

} // namespace orvi::connection::https::client
