#include "shared/logging/repeat_limit.hpp"

#include <iterator>
#include <utility>

namespace orvi::logging {

bool repeat_limit::admit(std::string_view kind, std::uint64_t& held, clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        if (kinds_.size() >= kind_limit) {
            // Kinds that have nothing held back and their whole burst again
            // are forgotten; without room, the kind shares the empty one.
            for (auto it = kinds_.begin(); it != kinds_.end();) {
                it = it->second.idle(now) && !it->first.empty() ? kinds_.erase(it) : std::next(it);
            }
            if (kinds_.size() >= kind_limit) {
                kind = {};
            }
        }
        found = kinds_.find(kind);
        if (found == kinds_.end()) {
            found = kinds_.emplace(std::string(kind), token_bucket(burst, interval, now)).first;
        }
    }
    return found->second.admit(1, held, now);
}

repeat_limit& repeat_limit::clients()
{
    static repeat_limit limit;
    return limit;
}

std::string error_kind(std::string_view what, const boost::system::error_code& error)
{
    std::string kind(what);
    kind += ' ';
    kind += error.category().name();
    kind += ' ';
    kind += std::to_string(error.value());
    return kind;
}

void append_held(boost::log::record_ostream& stream, std::uint64_t held)
{
    if (held != 0) {
        stream << " (" << held << (held == 1 ? " similar line" : " similar lines") << " not written)";
    }
}

} // namespace orvi::logging
