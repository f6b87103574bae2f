#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/wss/server/feed.hpp"
#include "shared/connection/wss/server/session.hpp"
#include "vpn_client/status/status.hpp"

namespace velmo::connection::wss::server {

// The status WebSocket: the status document at once, then again after
// every change, until the client goes.
template <typename Handler>
class session : public orvi::connection::wss::server::session<Handler> {
    using base = orvi::connection::wss::server::session<Handler>;

public:
    explicit session(typename base::tls_stream&& stream)
        : base(std::move(stream))
    {
        BOOST_LOG_TRIVIAL(trace) << "[server_wss_session] session";
    }

    ~session() { BOOST_LOG_TRIVIAL(trace) << "[server_wss_session] ~session"; }

    void on_accept(const boost::system::error_code& error) override
    {
        if (error == boost::beast::websocket::error::closed) {
            return this->do_close();
        }
        if (error) {
            return this->fail(error, "accept");
        }
        // Subscribe first: a change made meanwhile is sent after the document
        // that already holds it, so the last message is always the newest.
        auto& status = velmo::status::status::instance();
        const auto executor = this->executor();
        boost::asio::use_service<orvi::connection::wss::server::feed<session>>(
            boost::asio::query(executor, boost::asio::execution::context))
            .join(std::static_pointer_cast<session>(this->shared_from_this()), executor,
                  [&status](auto slot) { return status.template connect<0>(std::move(slot)); });
        this->enqueue(std::make_shared<const std::string>(status.to_json()));
    }
};

} // namespace velmo::connection::wss::server
