#include "tests/support/https_test_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <list>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

namespace orvi::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void parse_head(recorded_request& request)
{
    std::istringstream lines(request.head);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            break;
        }
        if (first) {
            std::istringstream words(line);
            words >> request.method >> request.target >> request.version;
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            request.fields.emplace_back(line, std::string{});
        } else {
            request.fields.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
    }
}

std::string response_bytes(const canned_response& response)
{
    if (response.raw) {
        return *response.raw;
    }
    std::string reason = response.reason;
    if (reason.empty()) {
        reason = std::string(boost::beast::http::obsolete_reason(
            static_cast<boost::beast::http::status>(response.status)));
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.fields) {
        has_length = has_length || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
        out += name + ": " + value + "\r\n";
    }
    if (response.content_length && !has_length) {
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    out += "\r\n";
    out += response.body;
    return out;
}

} // namespace

std::vector<std::string> recorded_request::field_names() const
{
    std::vector<std::string> names;
    for (const auto& field : fields) {
        names.push_back(field.first);
    }
    return names;
}

std::optional<std::string> recorded_request::field(const std::string& name) const
{
    for (const auto& [n, v] : fields) {
        if (iequals(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::size_t recorded_request::count(const std::string& name) const
{
    return static_cast<std::size_t>(std::count_if(
        fields.begin(), fields.end(), [&](const auto& field) { return iequals(field.first, name); }));
}

canned_response canned_response::with(unsigned status, std::string content_type, std::string body)
{
    canned_response response;
    response.status = status;
    if (!content_type.empty()) {
        response.fields.emplace_back("Content-Type", std::move(content_type));
    }
    response.body = std::move(body);
    return response;
}

class https_test_server::connection_base {
public:
    virtual ~connection_base() = default;
    virtual void close() = 0;
};

struct https_test_server::state {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    request_handler handler = [](const recorded_request&) {
        return canned_response::with(404, "", "");
    };
    std::vector<recorded_request> requests;
    std::size_t connections = 0;
    std::size_t handshake_failures = 0;
    // Touched on the server thread only.
    std::list<std::weak_ptr<connection_base>> live;
    std::vector<std::shared_ptr<connection_base>> held;
    bool stopping = false;
};

namespace {

tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

// The name the client asked for in its TLS handshake; empty without TLS or SNI.
std::string server_name(tcp::socket&) { return {}; }
std::string server_name(ssl::stream<tcp::socket>& stream)
{
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
}

template <typename Stream>
class served_connection : public https_test_server::connection_base,
                          public std::enable_shared_from_this<served_connection<Stream>> {
public:
    served_connection(Stream stream, std::shared_ptr<https_test_server::state> state)
        : stream_(std::move(stream)), state_(std::move(state))
    {
    }

    void start()
    {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            do_read_head();
        } else {
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](boost::system::error_code ec) {
                                        self->on_handshake(ec);
                                    });
        }
    }

    void close() override
    {
        boost::system::error_code ignored;
        lowest(stream_).close(ignored);
    }

private:
    // Ends the TCP connection with a FIN (no TLS close_notify) and reads
    // until the peer closes, so that nothing the peer still sends turns
    // the close into a reset.
    void end_tcp()
    {
        boost::system::error_code ignored;
        lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }

    void drain()
    {
        lowest(stream_).async_read_some(net::buffer(scratch_),
                                        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                                            if (ec) {
                                                self->close();
                                            } else {
                                                self->drain();
                                            }
                                        });
    }

    void on_handshake(boost::system::error_code ec)
    {
        if (ec) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->handshake_failures;
            state_->changed.notify_all();
            return;
        }
        do_read_head();
    }

    void do_read_head()
    {
        net::async_read_until(stream_, net::dynamic_buffer(buffer_), "\r\n\r\n",
                              [self = this->shared_from_this()](boost::system::error_code ec,
                                                                std::size_t size) {
                                  self->on_head(ec, size);
                              });
    }

    void on_head(boost::system::error_code ec, std::size_t size)
    {
        if (ec) {
            return;
        }
        request_.head = buffer_.substr(0, size);
        request_.server_name = server_name(stream_);
        buffer_.erase(0, size);
        parse_head(request_);
        if (const auto length = request_.field("Content-Length")) {
            std::size_t wanted = 0;
            try {
                wanted = std::stoul(*length);
            } catch (const std::exception&) {
                wanted = 0;
            }
            if (buffer_.size() >= wanted) {
                on_body(wanted);
                return;
            }
            net::async_read(stream_, net::dynamic_buffer(buffer_),
                            net::transfer_exactly(wanted - buffer_.size()),
                            [self = this->shared_from_this(), wanted](boost::system::error_code ec,
                                                                      std::size_t) {
                                if (!ec) {
                                    self->on_body(wanted);
                                }
                            });
            return;
        }
        const auto coding = request_.field("Transfer-Encoding");
        if (coding && coding->find("chunked") != std::string::npos) {
            net::async_read_until(stream_, net::dynamic_buffer(buffer_), "0\r\n\r\n",
                                  [self = this->shared_from_this()](boost::system::error_code ec,
                                                                    std::size_t size) {
                                      if (!ec) {
                                          self->on_body(size);
                                      }
                                  });
            return;
        }
        on_body(0);
    }

    void on_body(std::size_t size)
    {
        request_.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        request_handler handler;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->requests.push_back(request_);
            state_->changed.notify_all();
            handler = state_->handler;
        }
        canned_response response;
        try {
            response = handler(request_);
        } catch (const std::exception& e) {
            response = canned_response::with(500, "text/plain", std::string("test handler threw: ") + e.what());
        }
        switch (response.fault) {
        case server_fault::drop:
            end_tcp();
            return;
        case server_fault::reset: {
            boost::system::error_code ignored;
            lowest(stream_).set_option(net::socket_base::linger(true, 0), ignored);
            close();
            return;
        }
        case server_fault::never_answer:
            state_->held.push_back(this->shared_from_this());
            return;
        case server_fault::none:
        case server_fault::close_without_close_notify:
            break;
        }
        output_ = response_bytes(response);
        const bool notify = response.fault == server_fault::none;
        net::async_write(stream_, net::buffer(output_),
                         [self = this->shared_from_this(), notify](boost::system::error_code ec, std::size_t) {
                             self->on_write(ec, notify);
                         });
    }

    void on_write(boost::system::error_code ec, bool notify)
    {
        if (ec) {
            close();
            return;
        }
        if (!notify) {
            end_tcp();
            return;
        }
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            boost::system::error_code ignored;
            stream_.shutdown(tcp::socket::shutdown_send, ignored);
            close();
        } else {
            stream_.async_shutdown([self = this->shared_from_this()](boost::system::error_code) {
                self->close();
            });
        }
    }

    Stream stream_;
    std::shared_ptr<https_test_server::state> state_;
    std::string buffer_;
    std::string output_;
    std::array<char, 4096> scratch_{};
    recorded_request request_;
};

} // namespace

https_test_server::https_test_server(const certificate_files& identity, unsigned short port)
    : acceptor_(context_), state_(std::make_shared<state>())
{
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain_file(identity.certificate.string());
    tls_->use_private_key_file(identity.key.string(), ssl::context::pem);
    start(port);
}

https_test_server::https_test_server(plain_http, unsigned short port)
    : acceptor_(context_), state_(std::make_shared<state>())
{
    start(port);
}

https_test_server::~https_test_server()
{
    stop();
}

void https_test_server::start(unsigned short port)
{
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    work_.emplace(context_.get_executor());
    do_accept();
    thread_ = std::thread([this] {
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
                // A failing handler must not end the server thread.
            }
        }
    });
}

void https_test_server::do_accept()
{
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->connections;
            state_->changed.notify_all();
        }
        auto& live = state_->live;
        live.remove_if([](const auto& weak) { return weak.expired(); });
        if (tls_) {
            auto c = std::make_shared<served_connection<ssl::stream<tcp::socket>>>(
                ssl::stream<tcp::socket>(std::move(socket), *tls_), state_);
            live.push_back(c);
            c->start();
        } else {
            auto c = std::make_shared<served_connection<tcp::socket>>(std::move(socket), state_);
            live.push_back(c);
            c->start();
        }
        do_accept();
    });
}

void https_test_server::set_handler(request_handler handler)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<recorded_request> https_test_server::requests() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

bool https_test_server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t https_test_server::connections() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections;
}

std::size_t https_test_server::handshake_failures() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->handshake_failures;
}

bool https_test_server::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->connections >= count; });
}

void https_test_server::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    net::post(context_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& weak : state_->live) {
            if (auto c = weak.lock()) {
                c->close();
            }
        }
        state_->live.clear();
        state_->held.clear();
    });
    work_.reset();
    thread_.join();
    // A request read after the clean-up above may have held its connection.
    state_->held.clear();
}

} // namespace orvi::test
