// Load client for scripts/bench-local-server.sh.
//
//   status_push latency CERT KEY CLIENTS ROUNDS
//     starts the local server in this process on 127.0.0.1:9250, connects
//     CLIENTS status WebSockets, then ROUNDS times changes one step of a
//     request in progress on the controller thread and measures the time until
//     the last client has the new document; prints p50 and p99 in microseconds.
//   status_push hold CLIENTS SECONDS
//     connects CLIENTS status WebSockets to 127.0.0.1:9250 and keeps them
//     open, reading, for SECONDS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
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
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/log/core/core.hpp>

#include "tests/support/controller_access.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/connection/https/server/server.hpp"
#include "vpn_client/controller/controller_observers.hpp"
#include "vpn_client/status/status.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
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

private:
    void read()
    {
        stream_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
            if (error) {
                return;
            }
            self->counter_.add();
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

int latency(const std::string& certificate, const std::string& key, int count, int rounds)
{
    using velmo::configuration::configuration;
    using velmo::controller::controller_signal;
    boost::log::core::get()->set_logging_enabled(false);
    configuration::instance().set(configuration::rest_ssl_certificate, certificate);
    configuration::instance().set(configuration::rest_ssl_private_key, key);
    auto& status = velmo::status::status::instance();
    std::atomic<int> published{0};
    status.connect<0>([&published](const std::string&) { ++published; });

    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    velmo::connection::https::server::server server(boost::asio::ip::make_address("127.0.0.1"), 9250, threads);
    server.start();

    // The clients take half the machine, one context per thread.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    for (int i = 0; i < std::max(1, threads / 2); ++i) {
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

    // A request in progress, whose steps then change.
    orvi::test::run_on_controller([] {
        velmo::controller::testing_access::emit<controller_signal::active_request>(
            velmo::controller::controller::instance(), std::string("token"), std::string("controller"),
            std::string("agent"), std::string("company"));
    });
    orvi::test::drain_controller();
    counter.count = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<double> samples;
    std::vector<double> fan_out; // the controller thread's part

    for (int round = 1; round <= rounds; ++round) {
        counter.count = 0;
        counter.latest = 0;
        published = 0;
        std::int64_t changed = 0;
        std::int64_t handed = 0;
        orvi::test::run_on_controller([&changed, &handed, round] {
            auto& controller = velmo::controller::controller::instance();
            changed = now_ns();
            // One change of one step of the request.
            if (round % 2 == 0) {
                velmo::controller::testing_access::emit<controller_signal::api_discovery_success>(controller);
            } else {
                velmo::controller::testing_access::emit<controller_signal::api_discovery_pending>(controller);
            }
            handed = now_ns();
        });
        const std::int64_t expected = static_cast<std::int64_t>(published) * count;
        const auto end = clock_type::now() + std::chrono::seconds(10);
        while (counter.count < expected && clock_type::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (counter.count < expected) {
            std::cerr << "round " << round << ": only " << counter.count << " of " << expected << " messages\n";
            return 1;
        }
        samples.push_back((counter.latest - changed) / 1000.0);
        fan_out.push_back((handed - changed) / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto at = [](std::vector<double> values, double q) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
    };
    std::cout << "clients " << count << " rounds " << rounds << " p50_us " << at(samples, 0.50) << " p99_us "
              << at(samples, 0.99) << " fan_out_p50_us " << at(fan_out, 0.50) << std::endl;
    for (auto& context : contexts) {
        context->stop();
    }
    for (auto& worker : workers) {
        worker.join();
    }
    clients.clear();
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 5 && args[0] == "latency") {
            return latency(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
        }
        if (args.size() == 3 && args[0] == "hold") {
            return hold(std::stoi(args[1]), std::stoi(args[2]));
        }
        std::cerr << "usage: status_push latency CERT KEY CLIENTS ROUNDS | hold CLIENTS SECONDS\n";
    } catch (const std::exception& e) {
        std::cerr << "status_push: " << e.what() << "\n";
    }
    return 2;
}
