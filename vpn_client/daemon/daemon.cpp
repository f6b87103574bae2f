#include "vpn_client/daemon/daemon.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/log/trivial.hpp>

#include "shared/leftovers/clean_up.hpp"
#include "shared/leftovers/record.hpp"
#include "shared/logging/logger.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/own_files.hpp"
#include "shared/platform/privileges.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/controller/generated_files.hpp"
#include "vpn_client/status/status.hpp"

namespace velmo::daemon {

namespace {

constexpr const char* leftovers_file_name = orvi::platform::own_files::leftovers_record;

const std::vector<std::string> data_folder{"ORVI", orvi::platform::own_files::data_folder};

// Removes what an earlier run recorded and left behind, and records this
// run's from here on, starting with what could not be removed and the
// routes, which are returned: their removal runs ROUTE once for each. The
// record is kept only in a folder service_folder took: one it could not take
// is asked for again at a later change, and until then nothing that a
// crash would leave is made.
std::vector<orvi::route::route_record> take_over_leftovers()
{
    auto& record = orvi::leftovers::record::instance();
    const auto folder = orvi::platform::service_folder(data_folder, "leftovers");
    if (folder.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[leftovers] no data folder: nothing cleaned up; it is tried again when "
                                    "something is to be recorded";
        record.open([] { return orvi::platform::service_folder(data_folder, "leftovers"); }, leftovers_file_name);
        return {};
    }
    const auto path = folder / leftovers_file_name;
    const auto left = orvi::leftovers::clean_up(
        path, {std::begin(velmo::controller::generated_file_names), std::end(velmo::controller::generated_file_names)});
    if (left) {
        // The record read held no more routes than it takes.
        for (const auto& route : left->routes) {
            static_cast<void>(record.add_route(route));
        }
        for (const auto& child : left->children) {
            record.add_child(child);
        }
    }
    // When something that cannot be removed is in the record's place (said
    // by the clean-up), each change fails until it is gone.
    record.open(path);
    return left ? left->routes : std::vector<orvi::route::route_record>{};
}

} // namespace

daemon::daemon()
    : orvi::daemon::daemon("velmod")
    , server_(boost::asio::ip::make_address("127.0.0.1"), 9250,
              static_cast<int>(std::thread::hardware_concurrency()))
{
}

daemon::~daemon()
{
    // A start step that failed after the server started leaves it running.
    if (server_.is_running()) {
        server_.stop();
    }
    // The folders of the data chain are held for as long as the daemon runs.
    orvi::platform::release_service_folders();
}

void daemon::on_start()
{
    if (!orvi::platform::is_administrator()) {
        BOOST_LOG_TRIVIAL(fatal) << line("no elevated privileges");
        BOOST_LOG_TRIVIAL(debug) << line("exiting...");
        end(not_administrator);
        return;
    }
    orvi::logging::logger::initialize();
    velmo::configuration::configuration::instance();
    velmo::status::status::instance();
    const auto routes = take_over_leftovers();
    // The server answers while the routes go; a connection waits for them.
    auto& controller = velmo::controller::controller::instance();
    for (const auto& route : routes) {
        controller.run_first([route] { orvi::leftovers::remove_route(route); });
    }
    server_.start();
}

std::chrono::milliseconds& daemon::disconnect_wait()
{
    static std::chrono::milliseconds value{1000};
    return value;
}

void daemon::do_stop()
{
    if (!velmo::status::status::instance().is_idle()) {
        auto promise = std::make_shared<std::promise<void>>();
        auto fulfilled = std::make_shared<std::atomic<bool>>(false);
        auto done = promise->get_future();
        auto& controller = velmo::controller::controller::instance();
        auto connection = controller.connect<velmo::controller::controller_signal::disconnected>([promise, fulfilled] {
            if (!fulfilled->exchange(true)) {
                promise->set_value();
            }
        });
        controller.disconnect();
        done.wait_for(disconnect_wait());
        connection.disconnect();
    }
    server_.stop();
}

} // namespace velmo::daemon
