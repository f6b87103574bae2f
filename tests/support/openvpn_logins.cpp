#include "tests/support/openvpn_logins.hpp"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace orvi::test {

namespace {

// The challenge a server sends (CRV1: flags, state, user name in base64, text).
const char* const challenge = "\"CRV1:R,E:c3RhdGU=:dXNlcg==:Enter the code\"";

} // namespace

openvpn_logins::openvpn_logins(unsigned short port) : port_(port)
{
    // The first connect is queued before the thread starts, so run() has work and does not return
    // at once.
    attach();
    thread_ = std::thread([this] { context_.run(); });
}

openvpn_logins::~openvpn_logins()
{
    // stop() makes run() return even while a read or a retry is pending, so join() can finish.
    context_.stop();
    thread_.join();
}

void openvpn_logins::attach()
{
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port_);
    boost::system::error_code ignored;
    // Each attach starts clean: the old socket, unread bytes and a half-told login from the
    // server's last run are dropped, so none of them is answered on the new connection.
    socket_.close(ignored);
    buffer_.consume(buffer_.size());
    pending_.clear();
    socket_.async_connect(server, [this](boost::system::error_code error) {
        if (!error) {
            read();
            return;
        }
        // Retrying instead of failing lets the object be made before the server listens, and lets
        // it reattach after a restart, on whatever port_ holds by then.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](boost::system::error_code) { attach(); });
    });
}

void openvpn_logins::read()
{
    // size counts up to and including the newline; any bytes past it stay in buffer_ for the next
    // call.
    boost::asio::async_read_until(socket_, buffer_, '\n', [this](boost::system::error_code error, std::size_t size) {
        if (error) {
            // The server ended: wait for the next.
            attach();
            return;
        }
        std::string line(boost::asio::buffers_begin(buffer_.data()),
                         boost::asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(size));
        buffer_.consume(size);
        // Cuts the line at its first CR or LF, so "\r\n" endings are dropped as well.
        line.erase(std::find_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());
        on_line(line);
        read();
    });
}

void openvpn_logins::on_line(const std::string& line)
{
    const auto starts = [&](const std::string& prefix) { return line.compare(0, prefix.size(), prefix) == 0; };
    if (starts(">INFO:")) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++attached_;
        }
        changed_.notify_all();
        return;
    }
    // ">CLIENT:CONNECT,<cid>,<kid>" or ">CLIENT:REAUTH,<cid>,<kid>", then its
    // ENV lines up to ">CLIENT:ENV,END".
    for (const std::string kind : {"CONNECT", "REAUTH"}) {
        if (starts(">CLIENT:" + kind + ",")) {
            // ">CLIENT:" is 8 characters and the comma one more. For ">CLIENT:CONNECT,0,1", ids is
            // "0,1"; it is kept up to a third field's comma and becomes "0 1" for the answer.
            const auto ids = line.substr(9 + kind.size());
            pending_ = ids.substr(0, ids.find(',', ids.find(',') + 1));
            std::replace(pending_.begin(), pending_.end(), ',', ' ');
            told_ = login{kind == "REAUTH", "", "", false};
            return;
        }
    }
    // ENV lines that follow no CONNECT or REAUTH are ignored.
    if (pending_.empty()) {
        return;
    }
    // Both prefixes are 21 characters long.
    if (starts(">CLIENT:ENV,username=")) {
        told_.username = line.substr(21);
    } else if (starts(">CLIENT:ENV,password=")) {
        told_.password = line.substr(21);
    } else if (line == ">CLIENT:ENV,END") {
        std::lock_guard<std::mutex> lock(mutex_);
        // logins_ holds every earlier login, challenged ones too, so a user's second connect finds
        // the first and is taken.
        told_.challenged = !told_.renegotiation && std::none_of(logins_.begin(), logins_.end(), [&](const login& l) {
            return l.username == told_.username;
        });
        const auto answer = told_.challenged ? "client-deny " + pending_ + " \"challenge\" " + challenge + "\n"
                                             : "client-auth-nt " + pending_ + "\n";
        // A line to a local socket, one at a time.
        boost::system::error_code ignored;
        // The answer is written synchronously on the context's thread while the lock is held. A
        // failed write is ignored, and the login is recorded all the same.
        boost::asio::write(socket_, boost::asio::buffer(answer), ignored);
        logins_.push_back(told_);
        pending_.clear();
        changed_.notify_all();
    }
}

void openvpn_logins::follow(unsigned short port)
{
    // Posted so that port_ changes only on the context's thread, which is the thread that reads it
    // in attach().
    boost::asio::post(context_, [this, port] { port_ = port; });
}

bool openvpn_logins::wait_until_attached(std::size_t times, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return attached_ >= times; });
}

bool openvpn_logins::wait_until(const std::function<bool(const std::vector<login>&)>& done,
                                std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(logins_); });
}

std::vector<openvpn_logins::login> openvpn_logins::logins() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

} // namespace orvi::test
