// Load client for scripts/bench-local-server.sh.
//
//   status_push latency CLIENTS ROUNDS THREADS
//     connects CLIENTS status WebSockets to the velmod on 127.0.0.1:9250 and
//     reads them on THREADS threads, then ROUNDS times posts /connect (which
//     changes the status document) on a kept-alive connection, measures the
//     time from sending it until the last client has a new document, and
//     posts /disconnect; prints p50 and p99 (nearest rank) of that time and
//     of the time from the first client's new document to the last one's, in
//     microseconds. A first round is run and not counted.
//   status_push hold CLIENTS SECONDS
//     connects CLIENTS status WebSockets to 127.0.0.1:9250 and keeps them
//     open, reading, for SECONDS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>


namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using clock_type = std::chrono::steady_clock;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// Every message that any client receives counts once; the latest arrival
// time is kept.
struct arrivals {
    std::atomic<std::int64_t> count{0};
    std::atomic<std::int64_t> latest{0};

    void add()
    {
        const auto at = now_ns();
        auto seen = latest.load();
        while (at > seen && !latest.compare_exchange_weak(seen, at)) {
        }
        ++count;
    }
};

class client : public std::enable_shared_from_this<client> {
public:
    // Each context is run by one thread.
    client(boost::asio::io_context& context, boost::asio::ssl::context& tls, arrivals& counter)
        : stream_(context, tls)
        , counter_(counter)
    {
    }

    // Synchronous set-up; returns the first document.
    std::string connect()
    {
        beast::get_lowest_layer(stream_).connect({boost::asio::ip::make_address("127.0.0.1"), 9250});
        stream_.next_layer().handshake(boost::asio::ssl::stream_base::client);
        stream_.handshake("127.0.0.1", "/status");
        stream_.read(buffer_);
        std::string first = beast::buffers_to_string(buffer_.data());
        buffer_.clear();
        return first;
    }

    void start() { read(); }

    // Arrival of the first message since it was last cleared, 0 before.
    std::atomic<std::int64_t> first_after{0};

private:
    void read()
    {
        stream_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
            if (error) {
                return;
            }
            self->counter_.add();
            std::int64_t none = 0;
            self->first_after.compare_exchange_strong(none, now_ns());
            self->buffer_.clear();
            self->read();
        });
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream_;
    beast::flat_buffer buffer_;
    arrivals& counter_;
};

// Clients spread over the contexts in turn.
std::vector<std::shared_ptr<client>> connect_all(std::vector<std::unique_ptr<boost::asio::io_context>>& contexts,
                                                 boost::asio::ssl::context& tls, arrivals& counter, int count)
{
    std::vector<std::shared_ptr<client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_shared<client>(*contexts[i % contexts.size()], tls, counter));
        clients.back()->connect();
    }
    for (auto& c : clients) {
        c->start();
    }
    return clients;
}

int hold(int count, int seconds)
{
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    arrivals counter;
    auto clients = connect_all(contexts, tls, counter, count);
    std::cout << "holding " << clients.size() << " status WebSockets" << std::endl;
    contexts.front()->run_for(std::chrono::seconds(seconds));
    return 0;
}

// The requests of the rounds, on one kept-alive TLS connection as a browser
// keeps it, opened again when the server has closed it.
class requester {
public:
    requester(boost::asio::io_context& context, boost::asio::ssl::context& tls)
        : context_(context)
        , tls_(tls)
    {
    }

    // Returns the status code. A kept connection that fails is replaced once.
    int request(http::verb verb, const std::string& target, const std::string& content_type, const std::string& body)
    {
        if (stream_) {
            try {
                return exchange(verb, target, content_type, body);
            } catch (const std::exception&) {
                stream_.reset();
                buffer_.clear();
            }
        }
        return exchange(verb, target, content_type, body);
    }

    // Opens the connection ahead of the first timed request.
    void open() { request(http::verb::get, "/status", "text/plain", ""); }

private:
    int exchange(http::verb verb, const std::string& target, const std::string& content_type, const std::string& body)
    {
        if (!stream_) {
            stream_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(context_, tls_);
            beast::get_lowest_layer(*stream_).connect({boost::asio::ip::make_address("127.0.0.1"), 9250});
            stream_->handshake(boost::asio::ssl::stream_base::client);
        }
        http::request<http::string_body> message{verb, target, 11};
        message.set(http::field::host, "127.0.0.1:9250");
        message.set(http::field::accept, "application/json");
        message.set(http::field::content_type, content_type);
        message.set("Api-Access-Token", std::string(32, 'a'));
        message.set("VPN-Client-Controller-Identifier", "bench");
        message.body() = body;
        message.prepare_payload();
        http::write(*stream_, message);
        http::response<http::string_body> answer;
        http::read(*stream_, buffer_, answer);
        if (!answer.keep_alive()) {
            stream_.reset();
            buffer_.clear();
        }
        return static_cast<int>(answer.result_int());
    }

    boost::asio::io_context& context_;
    boost::asio::ssl::context& tls_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream_;
    beast::flat_buffer buffer_;
};

// Waits until no client has received a message for quiet.
void settle(arrivals& counter, std::chrono::milliseconds quiet)
{
    auto seen = counter.count.load();
    for (;;) {
        std::this_thread::sleep_for(quiet);
        const auto now = counter.count.load();
        if (now == seen) {
            return;
        }
        seen = now;
    }
}

// Posts /connect, waits until every client has a new document and returns
// the times from sending it to the last client's and from the first client's
// to the last one's, in microseconds; then posts /disconnect. Empty when a
// request fails or a client gets nothing within ten seconds.
std::vector<double> round_trip(requester& requests, arrivals& counter, std::vector<std::shared_ptr<client>>& clients,
                               int round)
{
    settle(counter, std::chrono::milliseconds(20));
    for (auto& c : clients) {
        c->first_after = 0;
    }
    const auto sent = now_ns();
    // The connect fails at its first outward step (no network here), so the
    // document changes at least once; the first change is timed.
    const int status =
        requests.request(http::verb::post, "/connect", "application/json", R"({"agentId":"bench","companyId":"bench"})");
    if (status != 200) {
        std::cerr << "round " << round << ": POST /connect answered " << status << "\n";
        return {};
    }
    const auto end = clock_type::now() + std::chrono::seconds(10);
    std::int64_t first = 0;
    std::int64_t last = 0;
    for (;;) {
        first = std::numeric_limits<std::int64_t>::max();
        last = 0;
        bool all = true;
        for (auto& c : clients) {
            const auto at = c->first_after.load();
            all = all && at != 0;
            first = std::min(first, at);
            last = std::max(last, at);
        }
        if (all) {
            break;
        }
        if (clock_type::now() > end) {
            std::cerr << "round " << round << ": not every client had a new document\n";
            return {};
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    settle(counter, std::chrono::milliseconds(20));
    requests.request(http::verb::post, "/disconnect", "text/plain", "");
    return {(last - sent) / 1000.0, (last - first) / 1000.0};
}

// Nearest-rank percentile: the smallest value with at least q of the values
// at or below it.
double percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// The clients run on THREADS threads of this process; velmod runs in its own.
// One round before the timed ones is not counted: velmod's first connect
// also loads what it keeps for later ones.
int latency(int count, int rounds, int threads)
{
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    for (int i = 0; i < std::max(1, threads); ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    arrivals counter;
    auto clients = connect_all(contexts, tls, counter, count);
    std::vector<std::thread> workers;
    for (auto& context : contexts) {
        workers.emplace_back([&context] {
            auto guard = boost::asio::make_work_guard(*context);
            context->run();
        });
    }
    boost::asio::io_context context;
    requester requests(context, tls);
    std::vector<double> samples;
    std::vector<double> spread; // first client to last client
    bool failed = false;
    for (int round = 0; round <= rounds && !failed; ++round) {
        try {
            if (round == 0) {
                requests.open();
            }
            const auto times = round_trip(requests, counter, clients, round);
            failed = times.empty();
            if (!failed && round > 0) {
                samples.push_back(times[0]);
                spread.push_back(times[1]);
            }
        } catch (const std::exception& e) {
            std::cerr << "round " << round << ": " << e.what() << "\n";
            failed = true;
        }
    }
    for (auto& context : contexts) {
        context->stop();
    }
    for (auto& worker : workers) {
        worker.join();
    }
    if (failed) {
        return 1;
    }
    std::cout << "clients " << count << " rounds " << rounds << " p50_us " << percentile(samples, 0.50) << " p99_us "
              << percentile(samples, 0.99) << " spread_p50_us " << percentile(spread, 0.50) << " spread_p99_us "
              << percentile(spread, 0.99) << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "latency" && std::stoi(args[2]) > 0) {
            return latency(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]));
        }
        if (args.size() == 3 && args[0] == "hold") {
            return hold(std::stoi(args[1]), std::stoi(args[2]));
        }
        std::cerr << "usage: status_push latency CLIENTS ROUNDS THREADS | hold CLIENTS SECONDS\n";
    } catch (const std::exception& e) {
        std::cerr << "status_push: " << e.what() << "\n";
    }
    return 2;
}
