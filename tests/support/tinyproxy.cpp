/*
 * Starts a tinyproxy process for a test. The constructor makes a temporary folder and tries start
 * up to five times, each try picking a free loopback port, writing a configuration file there,
 * launching tinyproxy and polling until the port accepts connections. The destructor terminates
 * the process and removes the folder, and log reads the proxy's log file from that folder.
 */
#include "tests/support/tinyproxy.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>

#include "tests/support/program_data.hpp"

namespace orvi::test {

namespace fs = boost::filesystem;
namespace bp = boost::process;
using tcp = boost::asio::ip::tcp;

// Keeps boost::process out of the header; holds the running child.
struct tinyproxy::process {
    bp::child child;
};

namespace {

// Binding port 0 on loopback lets the system pick a free port, which is released again when the
// acceptor closes on return.
unsigned short free_port()
{
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

bool accepts(unsigned short port)
{
    boost::asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

} // namespace

tinyproxy::tinyproxy() : tinyproxy(options{}) {}

tinyproxy::tinyproxy(options what)
{
    folder_ = fs::temp_directory_path() / fs::unique_path("tinyproxy-%%%%-%%%%-%%%%");
    fs::create_directories(folder_);
    // The port is free when chosen but may be taken before tinyproxy binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(what)) {
            return;
        }
    }
    // After five failed starts the folder is removed here, since a throwing constructor runs no
    // destructor.
    fs::remove_all(folder_);
    throw std::runtime_error("tinyproxy did not start");
}

tinyproxy::~tinyproxy()
{
    if (process_) {
        std::error_code ignored;
        process_->child.terminate(ignored);
    }
    boost::system::error_code ignored;
    fs::remove_all(folder_, ignored);
}

bool tinyproxy::start(const options& what)
{
    port_ = free_port();
    std::string configuration = "Port " + std::to_string(port_) +
                                "\n"
                                "Listen 127.0.0.1\n"
                                "Timeout 30\n"
                                "MaxClients 20\n"
                                "Allow 127.0.0.1\n"
                                "LogLevel Info\n"
                                "LogFile \"" +
                                (folder_ / "tinyproxy.log").string() + "\"\n";
    for (auto port : what.connect_ports) {
        configuration += "ConnectPort " + std::to_string(port) + "\n";
    }
    // Either value alone still enables BasicAuth, with an empty text in place of the missing one.
    if (what.user || what.password) {
        configuration += "BasicAuth " + what.user.value_or("") + " " + what.password.value_or("") + "\n";
    }
    const auto path = folder_ / "tinyproxy.conf";
    write_file(path, configuration);

    const auto program = bp::search_path("tinyproxy");
    if (program.empty()) {
        throw std::runtime_error("tinyproxy is not installed");
    }
    // -d keeps tinyproxy in the foreground, so the child handle tracks the proxy itself; its
    // standard error goes to a file in the folder.
    process_ = std::make_unique<process>(
        process{bp::child(program, "-d", "-c", path.string(), bp::std_in < bp::null, bp::std_out > bp::null,
                          bp::std_err > (folder_ / "tinyproxy.err").string())});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s, stopping early when the child exits, for example because
    // another process took the port first.
    while (std::chrono::steady_clock::now() < deadline && process_->child.running()) {
        if (accepts(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ignored;
    process_->child.terminate(ignored);
    process_.reset();
    return false;
}

std::string tinyproxy::log() const
{
    return read_file(folder_ / "tinyproxy.log");
}

} // namespace orvi::test
