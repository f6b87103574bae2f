#include "shared/logging/logger.hpp"

#include <cstddef>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/keywords/max_files.hpp>
#include <boost/log/keywords/target.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/environment.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace orvi::logging {

namespace fs = boost::filesystem;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
using boost::log::trivial::severity_level;

namespace {

// Writes the severity through the Boost.Format directive given as the
// formatter's "format" argument, such as "%|-10|". The six texts are made
// once, when the formatter is made.
class severity_formatter_factory : public boost::log::formatter_factory<char> {
public:
    formatter_type create_formatter(const boost::log::attribute_name& name, const args_map& args) override
    {
        auto found = args.find("format");
        const std::string directive = found == args.end() ? std::string("%1%") : found->second;
        std::vector<std::string> texts;
        for (int level = severity_level::trace; level <= severity_level::fatal; ++level) {
            texts.push_back((boost::format(directive) % static_cast<severity_level>(level)).str());
        }
        return formatter_type([name, texts](const boost::log::record_view& record,
                                            boost::log::formatting_ostream& stream) {
            if (auto level = boost::log::extract<severity_level>(name, record)) {
                const auto index = static_cast<std::size_t>(*level);
                if (index < texts.size()) {
                    stream << texts[index];
                }
            }
        });
    }
};

const char* const line_format = "[%TimeStamp%] [%ThreadID%] [%Severity(format=\"%|-10|\")%] %Message%";

template <typename Backend>
void add_synchronous_sink(boost::shared_ptr<Backend> backend)
{
    auto sink = boost::make_shared<sinks::synchronous_sink<Backend>>(std::move(backend));
    sink->set_formatter(boost::log::parse_formatter(line_format));
    // A file that cannot be written must not take the console with it.
    sink->set_exception_handler(boost::log::make_exception_suppressor());
    boost::log::core::get()->add_sink(sink);
}

void add_file_sink(const fs::path& directory)
{
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = (directory / logger::file_name_pattern).string(),
        keywords::rotation_size = logger::rotation_size,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::auto_flush = true);
    backend->set_file_collector(
        sinks::file::make_collector(keywords::target = directory, keywords::max_files = logger::max_files));
    backend->scan_for_files();
    add_synchronous_sink(backend);
}

void add_console_sink()
{
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
    backend->auto_flush(true);
    add_synchronous_sink(backend);
}

} // namespace

void logger::initialize()
{
    auto core = boost::log::core::get();
    // A failing sink must never end the component that logged.
    core->set_exception_handler(boost::log::make_exception_suppressor());
    boost::log::add_common_attributes();
    boost::log::register_formatter_factory("Severity", boost::make_shared<severity_formatter_factory>());

    auto directory = log_directory();
    // The folder is made ours before the file sink would create it with
    // whatever rights the umask or the parent gives.
    if (!directory.empty() && orvi::platform::service_folder({"ORVI", "VPN Client", "Logs"}, "logger").empty()) {
        directory.clear();
    }
    if (!directory.empty()) {
        try {
            add_file_sink(directory);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[logger] log files in '" << orvi::logging::escaped(directory.string())
                                     << "' cannot be written: " << e.what();
        }
    }
    add_console_sink();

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
    BOOST_LOG_TRIVIAL(warning) << "[logger] ignoring invalid severity level: " << orvi::logging::escaped(name);
    return false;
}

void logger::set_severity_level(severity_level level)
{
    BOOST_LOG_TRIVIAL(info) << "[logger] severity level set to: " << boost::log::trivial::to_string(level);
    boost::log::core::get()->set_filter(boost::log::expressions::attr<severity_level>("Severity") >= level);
}

} // namespace orvi::logging
