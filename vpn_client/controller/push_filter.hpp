#pragma once

#include <string>
#include <vector>

namespace velmo::controller {

// One pull-filter directive: accept, ignore or reject, and the text OpenVPN
// compares with the start of each pushed option (blanks before it skipped,
// quotes and backslashes not read).
struct pull_filter {
    std::string action;
    std::string text;

    bool operator==(const pull_filter& other) const { return action == other.action && text == other.text; }
};

// What a server may push: the start of each option a client needs, its name
// and a blank where it takes arguments, the bare name where it may come
// alone and no other option starts with it.
const std::vector<std::string>& accepted_pushes();

// The filters that come first in the text for OpenVPN, whose first match
// decides: the cloud's own filters in their order (ignore and reject as
// they are, accept narrowed to what velmod accepts), velmod's accepts, then
// an ignore for every other printable first byte. A pushed option that
// starts with a quote, a backslash or any name not accepted is dropped; one
// that starts with a control or non-ASCII byte names no option OpenVPN has.
std::vector<pull_filter> push_filters(const std::vector<pull_filter>& cloud);

} // namespace velmo::controller
