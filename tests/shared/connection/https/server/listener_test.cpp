// The listener over two workers, with a session that only tells which
// worker runs it, against plain TCP clients: every new connection goes to a
// worker that holds the fewest live connections.
#include "shared/connection/https/server/listener.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "shared/connection/https/server/admission.hpp"
#include "tests/support/network_namespace.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr unsigned short port = 9250;
constexpr auto patience = 10s;

// What the sessions saw: the worker thread that ran each connection (named by
// the byte its client sent first) and the connections that have ended.
struct placements {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, std::thread::id> thread_of;
    std::set<int> ended;

    template <typename Predicate>
    bool wait(Predicate done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, patience, [&] { return done(); });
    }
};

placements* seen = nullptr;

// Reads the client's id, records the thread it runs on, then waits for the
// client to close; its ticket goes back before the end is recorded.
class probe_session : public std::enable_shared_from_this<probe_session> {
public:
    probe_session(tcp::socket&& socket, asio::ssl::context&)
        : socket_(std::move(socket))
    {
    }

    void keep(orvi::connection::https::server::admission::ticket ticket) { ticket_ = std::move(ticket); }

    void run()
    {
        asio::async_read(socket_, asio::buffer(&id_, 1),
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                             if (!error) {
                                 std::lock_guard<std::mutex> lock(seen->mutex);
                                 seen->thread_of[self->id_] = std::this_thread::get_id();
                                 seen->changed.notify_all();
                             }
                             self->wait_for_end();
                         });
    }

private:
    void wait_for_end()
    {
        asio::async_read(socket_, asio::buffer(&rest_, 1),
                         [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                             { auto done = std::move(self->ticket_); }
                             std::lock_guard<std::mutex> lock(seen->mutex);
                             seen->ended.insert(self->id_);
                             seen->changed.notify_all();
                         });
    }

    tcp::socket socket_;
    orvi::connection::https::server::admission::ticket ticket_;
    unsigned char id_ = 0;
    unsigned char rest_ = 0;
};

using probe_listener = orvi::connection::https::server::listener<probe_session>;

// Steps of a case, one a letter: o opens a connection and holds it; s opens
// one and ends it; f ends every held connection of the first connection's
// worker. Each step is done when the server has seen it.
struct balance_case {
    const char* name;
    std::string steps;
};

void PrintTo(const balance_case& c, std::ostream* os)
{
    *os << c.name;
}

class listener_balance : public ::testing::TestWithParam<balance_case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        seen = &seen_;
        listener_ = std::make_shared<probe_listener>(workers_[0], ssl_, ssl_mutex_,
                                                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     std::vector<asio::io_context*>{&workers_[0], &workers_[1]});
        ASSERT_TRUE(listener_->is_listening());
        listener_->run();
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            threads_.emplace_back([this, i] { workers_[i].run(); });
        }
    }

    void TearDown() override
    {
        clients_.clear();
        guards_[0].reset();
        guards_[1].reset();
        for (auto& worker : workers_) {
            worker.stop();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
        if (listener_) {
            listener_->close();
        }
        seen = nullptr;
    }

    // Opens connection id; the worker (0 or 1) that runs it, -1 if none did in time.
    int open(int id)
    {
        auto& client = clients_[id];
        client = std::make_unique<tcp::socket>(client_context_);
        client->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const auto byte = static_cast<unsigned char>(id);
        asio::write(*client, asio::buffer(&byte, 1));
        if (!seen_.wait([&] { return seen_.thread_of.count(id) != 0; })) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(seen_.mutex);
        return seen_.thread_of[id] == threads_[0].get_id() ? 0 : 1;
    }

    // Ends connection id; true once its session has given its ticket back.
    bool end(int id)
    {
        clients_.erase(id);
        return seen_.wait([&] { return seen_.ended.count(id) != 0; });
    }

    placements seen_;
    asio::io_context client_context_;
    std::array<asio::io_context, 2> workers_;
    std::array<asio::executor_work_guard<asio::io_context::executor_type>, 2> guards_{
        asio::make_work_guard(workers_[0]), asio::make_work_guard(workers_[1])};
    std::vector<std::thread> threads_;
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    std::mutex ssl_mutex_;
    std::shared_ptr<probe_listener> listener_;
    std::map<int, std::unique_ptr<tcp::socket>> clients_;
};

TEST_P(listener_balance, new_connection_goes_to_a_worker_with_the_fewest_live_ones)
{
    std::array<std::vector<int>, 2> held; // ids of the held connections of each worker
    int first_worker = -1;
    int id = 0;
    for (const char step : GetParam().steps) {
        if (step == 'f') {
            for (const int ended : held[first_worker]) {
                ASSERT_TRUE(end(ended)) << "connection " << ended;
            }
            held[first_worker].clear();
            continue;
        }
        SCOPED_TRACE(std::string("step ") + step + " of connection " + std::to_string(++id));
        const std::array<std::size_t, 2> live{held[0].size(), held[1].size()};
        const int worker = open(id);
        ASSERT_NE(worker, -1) << "no session ran the connection";
        if (first_worker == -1) {
            first_worker = worker;
        }
        EXPECT_LE(live[worker], live[1 - worker])
            << "went to the worker that holds " << live[worker] << " live connections, the other "
            << live[1 - worker];
        if (step == 'o') {
            held[worker].push_back(id);
        } else {
            ASSERT_TRUE(end(id));
        }
    }
}

const std::vector<balance_case> balance_cases{
    {"held_connections_alternate", "oooooo"},
    {"short_ones_go_to_the_worker_without_a_held_one", "ossssssss"},
    {"ended_connections_stop_counting", "oooofoo"},
    {"short_ones_after_the_held_ones_ended", "ooofssss"},
};

INSTANTIATE_TEST_SUITE_P(table, listener_balance, ::testing::ValuesIn(balance_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
