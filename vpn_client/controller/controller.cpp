#include "vpn_client/controller/controller.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/ssl.h>

#include "shared/logging/escaped.hpp"
#include "shared/logging/outside_input.hpp"
#include "shared/logging/quoted.hpp"
#include "vpn_client/controller/generated_files.hpp"
#include "vpn_client/controller/key_pair_pool.hpp"
#include "vpn_client/status/status.hpp"

namespace velmo::controller {

controller::controller() : work_(boost::asio::make_work_guard(context_))
{
    // Built before this object is complete, the logging objects are destroyed
    // after it: the destructor and the thread's last handler still log.
    boost::log::core::get();
    boost::log::trivial::logger::get();
    boost::log::sources::aux::get_severity_level();
    // Likewise OpenSSL, which the API clients and the key generation use on
    // the controller thread: its clean-up at exit runs after this object's.
    OPENSSL_init_ssl(0, nullptr);
    key_pool_ = std::make_unique<key_pair_pool>(rsa_key_bits_);
    thread_ = boost::thread([this] { run(); });
}

controller::~controller()
{
    BOOST_LOG_TRIVIAL(trace) << "[controller] ~controller";
    stop();
    // A client's worker thread is joined before the client goes.
    if (api_v2_client_) {
        api_v2_client_->stop();
    }
    if (tovra_client_) {
        tovra_client_->stop();
    }
    // The members go in reverse order: routes removed, management connection
    // closed, children ended, clients destroyed.
}

void controller::connect(const std::string& token, const std::string& sector, const std::string& api_version,
                         const std::string& controller_id, const std::string& agent_id,
                         const std::string& company_id)
{
    if (requests_.push(connect_request{token, sector, api_version, controller_id, agent_id, company_id})) {
        boost::asio::post(context_, orvi::logging::outside_input::carried([this] { run_next_request(); }));
    }
}

void controller::run_first(std::function<void()> work)
{
    boost::asio::post(context_, std::move(work));
}

void controller::disconnect()
{
    if (requests_.push(disconnect_request{})) {
        boost::asio::post(context_, orvi::logging::outside_input::carried([this] { run_next_request(); }));
    }
}

void controller::run_next_request()
{
    auto next = requests_.take();
    if (!next) {
        return;
    }
    if (const auto* connect = std::get_if<connect_request>(&*next)) {
        do_connect(*connect);
    } else {
        do_disconnect();
    }
}

void controller::queue_disconnect()
{
    boost::asio::post(context_, orvi::logging::outside_input::carried([this] { do_disconnect(); }));
}

void controller::end_connection()
{
    // The failed connection's clients and monitors may still have signals
    // queued: they are dropped, so nothing follows the failure but the
    // disconnect.
    ++generation_;
    queue_disconnect();
}

void controller::stop()
{
    work_.reset();
    context_.stop();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == boost::this_thread::get_id()) {
        // Stopped from one of its own handlers: the run loop ends after it.
        thread_.detach();
    } else {
        thread_.join();
    }
    // Its generator runs no longer than the objects it uses.
    if (key_pool_) {
        key_pool_->stop();
    }
}

void controller::run()
{
    // A failing handler must not end the thread: log it and go on with the
    // rest of the queue until the context is stopped.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] handler failed: " << orvi::logging::escaped(e.what());
        } catch (...) {
            BOOST_LOG_TRIVIAL(error) << "[controller] handler failed";
        }
    }
}

void controller::do_connect(const connect_request& request)
{
    if (!velmo::status::status::instance().is_idle()) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] already connected to an agent";
        queue_disconnect();
    }
    ++generation_;
    // Cleared for both generations: a flag left over from an earlier
    // connection must not hide this one's first OpenVPN failure.
    termination_requested_ = false;

    BOOST_LOG_TRIVIAL(info) << "[controller] connecting to agent '" << orvi::logging::quoted(request.agent_id)
                            << "' in sector '" << orvi::logging::quoted(request.sector) << "' using "
                            << "VPN Client" << " version " << ORVI_VERSION << "...";
    emit<controller_signal::active_request>(request.token, request.controller_id, request.agent_id,
                                            request.company_id);
    request_from_cloud(request);
}

void controller::do_disconnect()
{
    if (velmo::status::status::instance().is_idle()) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] cannot disconnect from agent: not connected";
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] disconnecting from agent...";
    // Whatever the ended connection's clients and monitors still post is dropped.
    ++generation_;

    discard_generated_files();
    if (tovra_client_) {
        tovra_client_->stop();
        tovra_client_.reset();
    }
    if (api_v2_client_) {
        api_v2_client_->stop();
        api_v2_client_.reset();
    }
    {
        // Routes and children are ours whoever asked for the disconnect.
        orvi::logging::own_state own;
        end_children_and_routes();
    }
    agent_disconnected();
}

void controller::end_children_and_routes()
{
    routes_.remove();
    agent_ = agent_information();

    if (management_.connected()) {
        termination_requested_ = true;
        management_.end_openvpn();
    }
    if (openvpn_monitor_) {
        BOOST_LOG_TRIVIAL(info) << "[controller] openvpn connection closing...";
        openvpn_monitor_.reset();
        BOOST_LOG_TRIVIAL(info) << "[controller] openvpn connection closed";
    }
    if (stunnel_monitor_) {
        BOOST_LOG_TRIVIAL(info) << "[controller] stunnel connection closing...";
        stunnel_monitor_.reset();
        BOOST_LOG_TRIVIAL(info) << "[controller] stunnel connection closed";
    }
}

void controller::agent_disconnected()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] disconnected from agent";
    emit<controller_signal::disconnected>();
}

} // namespace velmo::controller
