// The text velmod writes for OpenVPN from a profile, and its check.
#include "vpn_client/controller/openvpn_profile.hpp"
#include "vpn_client/controller/profile_reader.hpp"
#include "vpn_client/controller/profile_settling.hpp"
#include "vpn_client/controller/profile_words.hpp"
#include "vpn_client/controller/push_filter.hpp"

namespace velmo::controller {

namespace {

void write_words(std::string& text, const std::vector<std::string>& words)
{
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += (i ? " " : "") + written_word(words[i]);
    }
    text += "\n";
}

void write_items(std::string& text, const std::vector<profile_item>& items)
{
    for (const auto& item : items) {
        if (item.content) {
            text += "<" + item.words.front() + ">\n" + *item.content + "</" + item.words.front() + ">\n";
        } else if (!item.words.empty() && item.words.front() == "connection" && item.words.size() == 1) {
            text += "<connection>\n";
            write_items(text, item.items);
            text += "</connection>\n";
        } else {
            write_words(text, item.words);
        }
    }
}

// The filters of pushed options, before the profile's own lines.
std::vector<profile_item> filter_items(const openvpn_profile& profile)
{
    std::vector<pull_filter> cloud;
    for (const auto& item : profile.items) {
        if (!item.content && item.words.size() == 3 && item.words[0] == "pull-filter") {
            cloud.push_back({item.words[1], item.words[2]});
        }
    }
    std::vector<profile_item> items;
    for (const auto& filter : push_filters(cloud)) {
        items.push_back(profile_item{0, {"pull-filter", filter.action, filter.text}, std::nullopt, {}});
    }
    return items;
}

} // namespace

std::string profile_text(const openvpn_profile& profile)
{
    std::string text;
    write_items(text, filter_items(profile));
    write_items(text, profile.items);
    if (!profile.management.empty()) {
        write_words(text, profile.management);
    }
    return text;
}

std::optional<profile_fault> check_profile_text(const std::string& text, const openvpn_profile& written_from)
{
    openvpn_profile read_back;
    if (auto fault = read_profile_text(text, &written_from.management, read_back)) {
        return fault;
    }
    auto expected = filter_items(written_from);
    expected.insert(expected.end(), written_from.items.begin(), written_from.items.end());
    if (read_back.items != expected || read_back.management != written_from.management) {
        return profile_fault{0, "", "the text written does not read back as the profile"};
    }
    auto settled = read_back;
    settle_profile(settled, this_openvpn_system);
    if (!(settled.items == read_back.items)) {
        return profile_fault{0, "", "the text written holds what velmod writes otherwise"};
    }
    return std::nullopt;
}

} // namespace velmo::controller
