#include "shared/logging/logger.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include "shared/logging/quoted.hpp"
#include "shared/logging/line_sink.hpp"
#include "shared/platform/append_file.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/own_files.hpp"
#include "shared/platform/environment.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace orvi::logging {

namespace fs = boost::filesystem;
namespace sinks = boost::log::sinks;
using boost::log::trivial::severity_level;

namespace {

const std::vector<std::string> logs_folder{"ORVI", orvi::platform::own_files::data_folder,
                                           orvi::platform::own_files::logs_folder};

using file_sink = sinks::unlocked_sink<line_sink>;
// Held here too, so that the sink ends outside the core's lock: its thread
// may be logging, which takes that lock.
boost::shared_ptr<file_sink> installed;

// At exit, before the library's objects that the sink's thread uses are
// destroyed: the sink's thread ends and the sink writes what it holds.
void end_sink()
{
    if (auto sink = std::move(installed)) {
        boost::log::core::get()->remove_sink(sink);
        sink->locked_backend()->stop();
        sink->flush();
    }
}

// One sink for the file and the console: each line is formatted once, and
// lines from different threads do not wait for each other. Every file after
// the run's first says which version wrote it. The files go only to a
// folder service_folder took; one it could not take is asked for again when
// a file is next needed.
void add_sink(const fs::path& directory, line_sink::folder_source take)
{
    auto sink = boost::make_shared<file_sink>(
        boost::make_shared<line_sink>(directory, std::move(take), logger::rotation_size, logger::max_files,
                                      orvi::platform::standard_output,
                                      std::string("[logger] VPN Client version ") + ORVI_VERSION,
                                      line_sink::budget{logger::budget_rate, logger::budget_burst}));
    // A file that cannot be written must not take the console with it.
    sink->set_exception_handler(boost::log::make_exception_suppressor());
    boost::log::core::get()->add_sink(sink);
    end_sink();
    installed = sink;
    // Registered after the core and its attribute names exist, so it runs
    // before they are destroyed.
    static const bool registered = std::atexit(end_sink) == 0;
    (void)registered;
}

} // namespace

void logger::initialize()
{
    auto core = boost::log::core::get();
    // A failing sink must never end the component that logged.
    core->set_exception_handler(boost::log::make_exception_suppressor());
    boost::log::add_common_attributes();

    // The folder is made ours before the file sink would create it with
    // whatever rights the umask or the parent gives.
    fs::path directory;
    line_sink::folder_source take;
    if (!log_directory().empty()) {
        directory = orvi::platform::service_folder(logs_folder, "logger");
        take = [] { return orvi::platform::service_folder(logs_folder, "logger"); };
    }
    add_sink(directory, std::move(take));

    auto& configuration = velmo::configuration::configuration::instance();
    configuration.connect<velmo::configuration::configuration::log_severity_level>(
        [](const std::string& value) { parse_severity_level(value); });
    parse_severity_level(configuration.get(velmo::configuration::configuration::log_severity_level));
}

fs::path logger::log_directory()
{
    const auto program_data = orvi::platform::environment_variable("ProgramData");
    if (!program_data || fs::path(*program_data).empty()) {
        return {};
    }
    return fs::path(*program_data) / "ORVI" / "VPN Client" / "Logs";
}

bool logger::parse_severity_level(const std::string& name)
{
    static const std::pair<const char*, severity_level> levels[] = {
        {"trace", severity_level::trace},     {"debug", severity_level::debug}, {"info", severity_level::info},
        {"warning", severity_level::warning}, {"error", severity_level::error}, {"fatal", severity_level::fatal},
    };
    for (const auto& [level_name, level] : levels) {
        if (name == level_name) {
            set_severity_level(level);
            return true;
        }
    }
    BOOST_LOG_TRIVIAL(warning) << "[logger] ignoring invalid severity level: " << orvi::logging::quoted(name);
    return false;
}

void logger::set_severity_level(severity_level level)
{
    BOOST_LOG_TRIVIAL(info) << "[logger] severity level set to: " << boost::log::trivial::to_string(level);
    boost::log::core::get()->set_filter(boost::log::expressions::attr<severity_level>("Severity") >= level);
}

} // namespace orvi::logging
