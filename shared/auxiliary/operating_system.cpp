#include "shared/auxiliary/operating_system.hpp"

#include <charconv>
#include <exception>
#include <stdexcept>

#include <boost/log/trivial.hpp>

namespace orvi::auxiliary {

namespace {

std::int32_t to_int32(const std::string& text)
{
    std::int32_t number = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("version number out of range: \"" + text + "\"");
    }
    if (error != std::errc() || stop != end) {
        throw std::invalid_argument("not a version number: \"" + text + "\"");
    }
    return number;
}

} // namespace

std::string operating_system_version::to_string() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + " (Build " + build +
           ")";
}

bool operating_system_version::empty() const
{
    return major == 0 && minor == 0 && patch == 0 && build.empty();
}

operating_system::operating_system() : name(orvi::platform::os_name()) {}

std::string operating_system::to_string() const
{
    if (empty()) {
        return name;
    }
    return name + " " + version.to_string();
}

bool operating_system::empty() const
{
    return version.empty();
}

operating_system make_operating_system(const orvi::platform::os_version& reported)
{
    operating_system system;
    try {
        system.name = reported.name;
        operating_system_version version;
        version.major = to_int32(reported.major);
        version.minor = to_int32(reported.minor);
        version.patch = to_int32(reported.patch);
        version.build = reported.build;
        system.version = std::move(version);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[operating_system] " << e.what();
    }
    BOOST_LOG_TRIVIAL(debug) << "[operating_system] " << system.to_string();
    return system;
}

operating_system detect_operating_system()
{
    return make_operating_system(orvi::platform::query_os_version());
}

} // namespace orvi::auxiliary
