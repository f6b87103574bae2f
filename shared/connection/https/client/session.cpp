#include "shared/connection/https/client/session.hpp"

#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/err.h>

#include "shared/auxiliary/base64.hpp"
#include "shared/auxiliary/ssl/load_system_certificates.hpp"
#include "shared/auxiliary/ssl/verbose_verification.hpp"
#include "shared/connection/http/masked_text.hpp"
#include "shared/connection/https/client/proxy_error.hpp"
#include "shared/logging/escaped.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace orvi::connection::https::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using settings = velmo::configuration::configuration;

namespace {

constexpr const char* tag = "client_https_session";

template <typename Message>
std::string serialized(const Message& message)
{
    std::ostringstream text;
    text << message;
    return text.str();
}

} // namespace

session::session(asio::io_context& io_context, asio::ssl::context& tls_context,
                 common::client::response_handler on_response, common::client::error_handler on_error)
    : http::client::session(io_context, std::move(on_response), std::move(on_error)),
      stream_(io_context, tls_context), tunnel_timer_(io_context)
{
    // Each connection trusts the root certificates as they are now.
    auxiliary::ssl::load_system_certificates(L"ROOT", stream_.native_handle());
}

session::~session()
{
    BOOST_LOG_TRIVIAL(trace) << "[client_https_session] ~session";
}

void session::start(const std::string& host, std::uint16_t port, const common::client::request& message)
{
    if (!SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) {
        ERR_clear_error();
        BOOST_LOG_TRIVIAL(error) << "[client_https_session] unable to set SNI hostname '" << logging::escaped(host)
                                 << "'";
    }
    request_ = message;
    host_ = host;
    port_ = port;

    auto& configuration = settings::instance();
    const auto proxy_host = configuration.get(settings::proxy_host);
    const auto proxy_port = configuration.get(settings::proxy_port);
    proxy_ = configuration.get(settings::proxy_enabled) == "true";
    if (proxy_) {
        BOOST_LOG_TRIVIAL(debug) << "[client_https_session] [proxy] " << logging::escaped(proxy_host) << ":"
                                 << logging::escaped(proxy_port);
    }

    auto on_resolved = [self = self<session>()](boost::system::error_code error, tcp::resolver::results_type results) {
        self->guarded_step(tag, [&] { self->on_resolve(error, std::move(results)); });
    };
    if (proxy_) {
        resolver_.async_resolve(proxy_host, proxy_port, tcp::resolver::flags(), std::move(on_resolved));
    } else {
        resolver_.async_resolve(host_, std::to_string(port_), tcp::resolver::flags(), std::move(on_resolved));
    }
}

void session::on_resolve(boost::system::error_code error, tcp::resolver::results_type results)
{
    if (error) {
        return fail(error, "resolve: [");
    }
    asio::async_connect(stream_.next_layer(), results,
                        [self = self<session>()](boost::system::error_code error, const tcp::endpoint& endpoint) {
                            self->guarded_step(tag, [&] { self->on_connect(error, endpoint); });
                        });
}

void session::on_connect(boost::system::error_code error, const tcp::endpoint&)
{
    if (error) {
        return fail(error, "connect: [");
    }
    if (proxy_) {
        open_tunnel();
    } else {
        handshake();
    }
}

void session::open_tunnel()
{
    const auto target = host_ + ":" + std::to_string(port_);
    tunnel_request_ = {};
    tunnel_request_.method(beast::http::verb::connect);
    tunnel_request_.target(target);
    tunnel_request_.version(request_.version());
    tunnel_request_.set(beast::http::field::host, target);

    auto& configuration = settings::instance();
    if (configuration.get(settings::proxy_type) == "http" &&
        configuration.get(settings::proxy_authentication_method) == "basic") {
        const auto credentials = configuration.get(settings::proxy_authentication_username) + ":" +
                                 configuration.get(settings::proxy_authentication_password);
        tunnel_request_.set(beast::http::field::proxy_authorization, "Basic " + auxiliary::base64_encode(credentials));
    }
    BOOST_LOG_TRIVIAL(trace) << "[client_https_session] [proxy] request: "
                             << logging::escaped("\n" + http::masked_text(tunnel_request_));

    // The proxy gets a bounded time to answer; a stopped client abandons the wait.
    tunnel_pending_ = true;
    tunnel_timer_.expires_after(tunnel_timeout_);
    tunnel_timer_.async_wait([self = self<session>()](boost::system::error_code error) {
        if (!error && self->tunnel_pending_) {
            self->tunnel_timed_out_ = true;
            boost::system::error_code ignored;
            self->stream_.next_layer().cancel(ignored);
        }
    });
    beast::http::async_write(stream_.next_layer(), tunnel_request_,
                             [self = self<session>()](boost::system::error_code error, std::size_t) {
                                 self->guarded_step(tag, [&] { self->on_tunnel_write(error); });
                             });
}

void session::on_tunnel_write(boost::system::error_code error)
{
    // The timer may have run out after the write but before this handler:
    // nothing was left for it to cancel, so the read must not start.
    if (!error && tunnel_timed_out_) {
        error = asio::error::timed_out;
    }
    if (error) {
        return fail_tunnel(error);
    }
    // The answer ends with its header; a body stays unread.
    tunnel_parser_.emplace();
    tunnel_parser_->skip(true);
    beast::http::async_read(stream_.next_layer(), tunnel_buffer_, *tunnel_parser_,
                            [self = self<session>()](boost::system::error_code error, std::size_t) {
                                self->guarded_step(tag, [&] { self->on_tunnel_read(error); });
                            });
}

void session::on_tunnel_read(boost::system::error_code error)
{
    if (error) {
        return fail_tunnel(error);
    }
    tunnel_pending_ = false;
    tunnel_timer_.cancel();
    const auto& answer = tunnel_parser_->get();
    BOOST_LOG_TRIVIAL(trace) << "[client_https_session] [proxy] response: " << logging::escaped("\n" + serialized(answer.base()));
    if (answer.result_int() < 100) {
        // No real status (such as 000): a failure all the same, never a code that tests false.
        return fail_handshake(beast::http::error::bad_status);
    }
    if (answer.result_int() / 100 != 2) {
        return fail_handshake(make_proxy_error(answer.result_int()));
    }
    handshake();
}

void session::fail_tunnel(boost::system::error_code error)
{
    tunnel_pending_ = false;
    tunnel_timer_.cancel();
    if (tunnel_timed_out_ && error == asio::error::operation_aborted) {
        error = asio::error::timed_out;
    }
    BOOST_LOG_TRIVIAL(error) << "[client_https_session] [proxy] tunnel: [" << error.category().name() << "] "
                             << error.message();
    report(error);
}

void session::handshake()
{
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(auxiliary::ssl::verbose_verification<asio::ssl::host_name_verification>(
        asio::ssl::host_name_verification(host_)));
    stream_.async_handshake(asio::ssl::stream_base::client, [self = self<session>()](boost::system::error_code error) {
        self->guarded_step(tag, [&] { self->on_handshake(error); });
    });
}

void session::on_handshake(boost::system::error_code error)
{
    if (error) {
        return fail_handshake(error);
    }
    beast::http::async_write(stream_, request_, [self = self<session>()](boost::system::error_code error, std::size_t bytes) {
        self->guarded_step(tag, [&] { self->on_write(error, bytes); });
    });
}

void session::fail_handshake(boost::system::error_code error)
{
    BOOST_LOG_TRIVIAL(error) << "[client_https_session] handshake: [" << error.category().name() << "] "
                             << error.message();
    BOOST_LOG_TRIVIAL(error) << "[client_https_session] " << logging::escaped(http::masked_text(request_));
    BOOST_LOG_TRIVIAL(error) << "[client_https_session] " << logging::escaped(serialized(response_));
    report(error);
}

void session::on_write(boost::system::error_code error, std::size_t)
{
    if (error) {
        return fail(error, "write: [");
    }
    read_response(stream_, [self = self<session>()](boost::system::error_code error, std::size_t bytes) {
        self->guarded_step(tag, [&] { self->on_read(error, bytes); });
    });
}

void session::on_read(boost::system::error_code error, std::size_t)
{
    if (error) {
        return fail(error, "read: [");
    }
    take_response();
    stream_.async_shutdown([self = self<session>()](boost::system::error_code error) {
        self->guarded_step(tag, [&] { self->on_shutdown(error); });
    });
}

void session::on_shutdown(boost::system::error_code error)
{
    if (error) {
        return fail(error, "shutdown: [");
    }
    respond();
}

void session::fail(boost::system::error_code error, const char* step)
{
    http::client::session::fail(error, step, tag);
}

} // namespace orvi::connection::https::client
