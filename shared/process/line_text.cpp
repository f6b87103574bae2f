#include "shared/process/line_text.hpp"

#include <stdexcept>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/process/credential_mask.hpp"

namespace orvi::process {

bool whole_line_matches(const boost::regex& pattern, const std::string& line)
{
    try {
        return boost::regex_match(line, pattern);
    } catch (const std::runtime_error& e) {
        BOOST_LOG_TRIVIAL(warning) << "[process_monitor] line of " << line.size()
                                   << " characters not matched: " << e.what();
        return false;
    }
}

std::string escaped(const std::string& text)
{
    return orvi::logging::escaped(text);
}

std::string logged_output(const std::string& line)
{
    return orvi::logging::escaped(masked_credentials(line));
}

} // namespace orvi::process
