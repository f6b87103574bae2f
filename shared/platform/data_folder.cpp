#include "shared/platform/data_folder.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/environment.hpp"

namespace orvi::platform {

boost::filesystem::path service_folder(const std::vector<std::string>& names, const char* tag, std::string* failure)
{
    const auto fail = [failure](std::string why) {
        if (failure != nullptr) {
            *failure = std::move(why);
        }
        return boost::filesystem::path();
    };
    const auto program_data = environment_variable("ProgramData");
    if (!program_data || program_data->empty()) {
        return fail("'ProgramData' is not set");
    }
    boost::filesystem::path folder(*program_data);
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(folder, ec)) {
        return fail("'ProgramData' is not a folder");
    }
    for (const auto& name : names) {
        folder /= name;
        std::string note;
        const auto change = secure_folder(folder, ec, &note);
        const auto shown = logging::escaped(folder.string());
        if (ec) {
            const auto why = "folder '" + shown + "' cannot be made safe: "
                             + (note.empty() ? std::string() : logging::escaped(note) + ": ") + ec.message();
            BOOST_LOG_TRIVIAL(error) << "[" << tag << "] " << why;
            return fail(why);
        }
        if (change == folder_change::tightened) {
            BOOST_LOG_TRIVIAL(warning) << "[" << tag << "] folder '" << shown
                                       << "' could be changed by others; its rights were tightened";
        } else if (change == folder_change::moved_aside) {
            BOOST_LOG_TRIVIAL(warning) << "[" << tag << "] folder '" << shown
                                       << "' was not the service's own: " << logging::escaped(note)
                                       << "; a new one was made";
        }
    }
    return folder;
}

} // namespace orvi::platform
