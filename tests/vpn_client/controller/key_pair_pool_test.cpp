#include "vpn_client/controller/key_pair_pool.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tests/support/log_capture.hpp"

namespace {

using velmo::controller::key_pair_pool;
using velmo::controller::rsa_key_pair;
using namespace std::chrono_literals;

// Takes until a pair comes, for at most the timeout.
std::unique_ptr<rsa_key_pair> take_within(key_pair_pool& pool, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto pair = pool.take()) {
            return pair;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Pairs numbered in the order made; fails while failing is set and waits
// while held is set (until the pool stops).
struct numbered_maker {
    std::atomic<int> made{0};
    std::atomic<int> attempts{0};
    std::atomic<bool> failing{false};
    std::atomic<bool> held{false};

    key_pair_pool::maker maker()
    {
        return [this](const std::function<bool()>& stopping) {
            ++attempts;
            while (held && !stopping()) {
                std::this_thread::sleep_for(1ms);
            }
            if (stopping()) {
                throw std::runtime_error("stopped");
            }
            if (failing) {
                throw std::runtime_error("unable to generate key");
            }
            const auto n = std::to_string(++made);
            return rsa_key_pair("private " + n, "public " + n);
        };
    }
};

std::size_t count_starting(const orvi::test::log_capture& log, const std::string& prefix)
{
    std::size_t n = 0;
    for (const auto& m : log.messages()) {
        n += m.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST(key_pair_pool, hands_each_pair_once_and_makes_the_next_after_a_take)
{
    numbered_maker make;
    key_pair_pool pool(make.maker());
    std::set<std::string> seen;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const auto pair = take_within(pool);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->public_pem, "public " + std::to_string(i));
        EXPECT_TRUE(seen.insert(pair->private_pem).second);
    }
    // One pair waits, no more: the next is made only after a take.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pool.ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pool.ready());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(make.made, 4);
}

TEST(key_pair_pool, none_while_a_pair_is_being_made)
{
    numbered_maker make;
    make.held = true;
    key_pair_pool pool(make.maker());
    EXPECT_FALSE(pool.ready());
    EXPECT_FALSE(pool.take());
    EXPECT_FALSE(pool.take());
    make.held = false;
    const auto pair = take_within(pool);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->public_pem, "public 1");
}

TEST(key_pair_pool, a_failure_is_logged_once_and_retried_only_at_a_take)
{
    orvi::test::log_capture log;
    numbered_maker make;
    make.failing = true;
    key_pair_pool pool(make.maker());
    // Until the n-th attempt has failed and the pool waits for a take.
    const auto wait_attempts = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((make.attempts < n || !pool.paused()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(pool.paused());
    };
    wait_attempts(1);
    EXPECT_EQ(make.attempts, 1);
    for (int take = 1; take <= 3; ++take) {
        SCOPED_TRACE(take);
        EXPECT_FALSE(pool.take());
        wait_attempts(1 + take);
        EXPECT_EQ(make.attempts, 1 + take);
    }
    EXPECT_EQ(count_starting(log, "[crypto] key pair made ahead failed: unable to generate key"), 1u);
    EXPECT_TRUE(log.contains(boost::log::trivial::warning,
                             "[crypto] key pair made ahead failed: unable to generate key; a connect makes its own"));

    // Working again: the next take starts a pair that then waits.
    make.failing = false;
    EXPECT_FALSE(pool.take());
    ASSERT_TRUE(take_within(pool));
}

TEST(key_pair_pool, stops_at_once_while_a_pair_is_being_made)
{
    struct row {
        const char* name;
        bool real;
    };
    // The real generator at a size that takes minutes, and a maker that
    // waits for the stop.
    for (const auto& r : {row{"real", true}, row{"held", false}}) {
        SCOPED_TRACE(r.name);
        orvi::test::log_capture log;
        numbered_maker held;
        held.held = true;
        std::atomic<bool> started{false};
        auto pool = std::make_unique<key_pair_pool>(
            r.real ? key_pair_pool::maker([&](const std::function<bool()>& stopping) {
                started = true;
                return velmo::controller::make_rsa_key_pair(16384, stopping);
            })
                   : key_pair_pool::maker([&, inner = held.maker()](const std::function<bool()>& stopping) {
                         started = true;
                         return inner(stopping);
                     }));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!started && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(started);
        std::this_thread::sleep_for(20ms);
        const auto before = std::chrono::steady_clock::now();
        pool.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
        // A stop is no failure.
        EXPECT_EQ(count_starting(log, "[crypto]"), 0u) << ::testing::PrintToString(log.messages());
    }
}

TEST(key_pair_pool, makes_real_pairs_of_its_size)
{
    key_pair_pool pool(2048);
    const auto first = take_within(pool, 60s);
    const auto second = take_within(pool, 60s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first->private_pem, second->private_pem);
    for (const auto* pair : {first.get(), second.get()}) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pair->private_pem.data(), static_cast<int>(pair->private_pem.size())), &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    }
}

} // namespace
