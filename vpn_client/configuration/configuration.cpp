#include "vpn_client/configuration/configuration.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "shared/auxiliary/ptree_text.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/logging/quoted.hpp"
#include "shared/logging/unsafe_character.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/private_file.hpp"

namespace velmo::configuration {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

struct setting_row {
    const char* key;
    const char* default_value;
    bool secret;
};

const setting_row settings_table[configuration::setting_count] = {
    {"log.severity_level", "debug", false},
    {"rest.ssl.configuration", "openssl.cnf", false},
    {"rest.ssl.certificate", "ssl_cert.pem", false},
    {"rest.ssl.private_key", "ssl_key.pem", false},
    {"connection.type", "tcp", false},
    {"stunnel.host", "127.0.0.1", false},
    {"stunnel.port", "9255", false},
    {"openvpn.dev-node", "", false},
    {"proxy.enabled", "false", false},
    {"proxy.type", "http", false},
    {"proxy.authentication.method", "none", false},
    {"proxy.authentication.username", "", false},
    {"proxy.authentication.password", "", true},
    {"proxy.host", "", false},
    {"proxy.port", "", false},
};

pt::ptree::path_type dotted(const std::string& key)
{
    return pt::ptree::path_type(key, '.');
}

// Calls visit(path, node) for every leaf, depth first in member order. The
// path joins the member names with "."; a tree without members is itself a
// leaf with the empty path.
void for_each_leaf(const pt::ptree& tree, const std::string& path,
                   const std::function<void(const std::string&, const pt::ptree&)>& visit)
{
    if (tree.empty()) {
        visit(path, tree);
        return;
    }
    for (const auto& [name, child] : tree) {
        for_each_leaf(child, path.empty() ? name : path + "." + name, visit);
    }
}

void for_each_leaf(const pt::ptree& tree, const std::function<void(const std::string&, const pt::ptree&)>& visit)
{
    for_each_leaf(tree, std::string(), visit);
}

void log_unrecognized(const std::string& key)
{
    BOOST_LOG_TRIVIAL(error) << "[configuration] unrecognized setting '" << orvi::logging::quoted(key) << "'";
}

void log_refused(const std::string& key)
{
    BOOST_LOG_TRIVIAL(error) << "[configuration] refused value of setting '" << orvi::logging::quoted(key)
                             << "': contains a control character";
}

// Ends in "s" unless count is 1.
std::string counted(std::size_t count, const std::string& noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Writes the tree as pretty-printed JSON to a new file beside path and renames
// it over path, so that path holds the old or the new text, never a part.
// Returns the failure's text.
std::optional<std::string> write_atomically(const fs::path& path, const pt::ptree& tree)
{
    std::ostringstream text;
    try {
        pt::write_json(text, tree, true);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    boost::system::error_code ec;
    if (orvi::platform::replace_private_file(path, text.str(), ec) != orvi::platform::write_stage::none) {
        return path.string() + ": " + ec.message();
    }
    return std::nullopt;
}

const char* const file_name = "configuration.json";

#ifdef ORVI_CONFIGURATION_READER
// The certificate utility reads the settings and leaves every file to the service.
constexpr bool utility_build = true;
#else
constexpr bool utility_build = false;
#endif

// The time now in UTC, as in 20261216T231500Z.
std::string utc_stamp()
{
    return boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time()) + "Z";
}

} // namespace

configuration::configuration()
{
    bind_signals(std::make_index_sequence<setting_count>());

    for (int index = 0; index < setting_count; ++index) {
        const auto& row = settings_table[index];
        table_.insert(table_type::value_type(index, row.key, setting_info{row.default_value, row.secret}));
    }
    // The file only through a folder that is ours; without one, the defaults.
    std::string failure;
    const auto path = file_path(&failure);
    if (path.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] no configuration file is used: " << failure
                                 << "; the default settings apply";
        pending_signals pending;
        put_defaults(pending);
        emit_settings(pending);
    } else {
        remove_temporaries(path.parent_path());
        load(path);
    }
    get_operating_system();
}

configuration::~configuration()
{
    BOOST_LOG_TRIVIAL(trace) << "[configuration] ~configuration";
}

std::string configuration::get(int index) const
{
    return current(key_at(index));
}

std::optional<std::string> configuration::get(const std::string& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto value = document_.get_optional<std::string>(dotted(key))) {
        return *value;
    }
    return std::nullopt;
}

std::string configuration::current(const std::string& key) const
{
    return get(key).value_or(std::string());
}

bool configuration::is_default(int index) const
{
    return get(index) == default_at(index);
}

std::string configuration::key_at(int index) const
{
    return table_.left.at(index);
}

setting_info configuration::info_at(int index) const
{
    table_.left.at(index);
    return table_.left.find(index)->info;
}

std::string configuration::default_at(int index) const
{
    return info_at(index).default_value;
}

std::optional<int> configuration::index_of(const std::string& key) const
{
    auto found = table_.right.find(key);
    if (found == table_.right.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string configuration::display_name(int index) const
{
    auto name = key_at(index);
    if (auto dot = name.find('.'); dot != std::string::npos) {
        name[dot] = ' ';
    }
    if (auto underscore = name.find('_'); underscore != std::string::npos) {
        name[underscore] = ' ';
    }
    return name;
}

template <std::size_t... N>
void configuration::bind_signals(std::index_sequence<N...>)
{
    ((signals_[N] = &signal<N>()), ...);
}

void configuration::emit_setting(int index, const std::string& value)
{
    // A slot that throws neither stops the other settings nor reaches the caller.
    try {
        (*signals_[index])(value);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] a slot of setting '" << key_at(index)
                                 << "' failed: " << orvi::logging::escaped(e.what());
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] a slot of setting '" << key_at(index) << "' failed";
    }
}

void configuration::emit_settings(const pending_signals& pending)
{
    for (const auto& [index, value] : pending) {
        emit_setting(index, value);
    }
}

std::pair<bool, int> configuration::put(const std::string& key, const std::string& value)
{
    auto index = index_of(key);
    if (!index) {
        log_unrecognized(key);
        return {false, -1};
    }
    if (orvi::logging::has_unsafe_character(value)) {
        log_refused(key);
        return {false, *index};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    document_.put(dotted(key), value);
    return {true, *index};
}

std::pair<bool, int> configuration::apply(const std::string& key, const std::string& value)
{
    const auto result = put(key, value);
    if (result.first) {
        emit_setting(result.second, value);
    }
    return result;
}

bool configuration::set(const std::string& key, const std::string& value)
{
    pending_signals pending;
    const bool changed = set(key, value, pending);
    emit_settings(pending);
    return changed;
}

bool configuration::set(const std::string& key, const std::string& value, pending_signals& pending)
{
    auto next = document();
    const auto first = pending.size();
    if (!change(next, key, value, pending)) {
        return false;
    }
    commit(pending, first);
    return true;
}

bool configuration::change(pt::ptree& next, const std::string& key, const std::string& value,
                           pending_signals& pending) const
{
    auto index = index_of(key);
    if (!index) {
        log_unrecognized(key);
        return false;
    }
    if (orvi::logging::has_unsafe_character(value)) {
        log_refused(key);
        return false;
    }
    const auto name = display_name(*index);
    const auto shown = info_at(*index).secret ? std::string(masked_value) : orvi::logging::quoted(value);
    auto old = next.get_optional<std::string>(dotted(key));
    if (old && *old == value) {
        BOOST_LOG_TRIVIAL(debug) << "[configuration] '" << name << "' not changed to '" << shown
                                 << "' (already up-to-date)";
        return false;
    }
    next.put(dotted(key), value);
    pending.emplace_back(*index, value);
    BOOST_LOG_TRIVIAL(info) << "[configuration] '" << name << "' changed to '" << shown << "'";
    return true;
}

void configuration::commit(const pending_signals& staged, std::size_t first)
{
    for (auto at = first; at < staged.size(); ++at) {
        put(key_at(staged[at].first), staged[at].second);
    }
}

bool configuration::set(int index, const std::string& value)
{
    return set(key_at(index), value);
}

pt::ptree configuration::document() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return document_;
}

pt::ptree configuration::masked() const
{
    pt::ptree result;
    for_each_leaf(document(), [&](const std::string& path, const pt::ptree& node) {
        auto index = index_of(path);
        const bool secret = index && info_at(*index).secret;
        result.put(dotted(path), secret ? std::string(masked_value) : node.data());
    });
    return result;
}

bool configuration::use_tun() const
{
    return false;
}

orvi::auxiliary::operating_system configuration::get_operating_system()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!operating_system_.empty()) {
            return operating_system_;
        }
    }
    auto detected = orvi::auxiliary::detect_operating_system();
    std::lock_guard<std::mutex> lock(mutex_);
    if (operating_system_.empty()) {
        operating_system_ = std::move(detected);
    }
    return operating_system_;
}

fs::path configuration::file_path(std::string* failure)
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!folder_failed_at_ || now - *folder_failed_at_ >= folder_pause) {
        const auto folder = orvi::platform::service_folder({"ORVI", "VPN Client"}, "configuration", &folder_failure_);
        if (!folder.empty()) {
            folder_failed_at_.reset();
            return folder / file_name;
        }
        folder_failed_at_ = now;
    }
    if (failure != nullptr) {
        *failure = folder_failure_;
    }
    return {};
}

configuration::file_found configuration::read_json(const fs::path& path, pt::ptree& tree, std::string& failure) const
{
    const auto text = orvi::logging::escaped(path.string());
    boost::system::error_code ec;
    // A link counts as there, so that it is refused below rather than followed.
    const auto status = fs::symlink_status(path, ec);
    if (path.empty() || status.type() == fs::file_not_found) {
        BOOST_LOG_TRIVIAL(warning) << "[configuration] configuration file '" << text << "' does not exist";
        return file_found::missing;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] reading configuration file '" << text << "'...";
    std::string content;
    auto outcome = ec ? orvi::platform::file_read::failed
                      : orvi::platform::read_service_file(path, content, ec, file_limit);
    switch (outcome) {
    case orvi::platform::file_read::read:
        break;
    case orvi::platform::file_read::missing:
        BOOST_LOG_TRIVIAL(warning) << "[configuration] configuration file '" << text << "' does not exist";
        return file_found::missing;
    case orvi::platform::file_read::refused:
        // A link, a FIFO or a device there, or a file someone else planted.
        failure = "configuration file '" + text + "' is not a regular file of the service's own";
        return file_found::untrusted;
    case orvi::platform::file_read::failed:
        failure = "configuration file '" + text + "' "
                  + (ec == boost::system::errc::file_too_large
                         ? "is larger than " + std::to_string(file_limit) + " bytes"
                         : "could not be read: " + ec.message());
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure << "; it is kept as it is";
        return file_found::unread;
    }
    try {
        orvi::auxiliary::ptree_from_json(content).swap(tree);
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] invalid configuration file '" << text
                                 << "': contains malformed JSON";
        return file_found::malformed;
    }
    return file_found::parsed;
}

std::optional<pt::ptree> configuration::read_file(const fs::path& path) const
{
    // Swapped in: a tree has no move constructor, and a copy is as deep as the tree.
    std::optional<pt::ptree> tree(std::in_place);
    std::string failure;
    const auto found = read_json(path, *tree, failure);
    if (found == file_found::untrusted) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure;
    }
    if (found != file_found::parsed) {
        tree.reset();
    }
    return tree;
}

configuration::file_found configuration::read_stored(const fs::path& path, pt::ptree& tree, std::string& failure)
{
    switch (read_json(path, tree, failure)) {
    case file_found::parsed:
        if (validate(tree)) {
            return file_found::parsed;
        }
        [[fallthrough]];
    case file_found::malformed:
        tree.clear();
        discard(path);
        return file_found::missing;
    case file_found::untrusted:
        return set_aside(path, failure) ? file_found::missing : file_found::unread;
    case file_found::unread:
        return file_found::unread;
    case file_found::missing:
        break;
    }
    return file_found::missing;
}

void configuration::discard(const fs::path& path)
{
    if (utility_build) {
        BOOST_LOG_TRIVIAL(info) << "[configuration] configuration file '" << orvi::logging::escaped(path.string())
                                << "' is left to the service";
        return;
    }
    boost::system::error_code ec;
    if (!fs::remove(path, ec) && ec && ec != boost::system::errc::no_such_file_or_directory) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] configuration file '" << orvi::logging::escaped(path.string())
                                 << "' could not be deleted: " << ec.message();
    }
}

bool configuration::set_aside(const fs::path& path, std::string& failure)
{
    if (utility_build) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure << "; it is left to the service";
        return false;
    }
    const auto name = path.filename().string() + ".refused-" + utc_stamp() + "-"
                      + fs::unique_path("%%%%%%%%%%%%").string();
    const auto aside = path.parent_path() / name;
    boost::system::error_code ec;
    // A link is renamed itself, never followed.
    fs::rename(path, aside, ec);
    if (ec) {
        failure += " and could not be set aside: " + ec.message();
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure << "; it is kept as it is";
        return false;
    }
    if (fs::symlink_status(aside, ec).type() != fs::symlink_file) {
        fs::permissions(aside, fs::owner_read | fs::owner_write, ec);
    }
    BOOST_LOG_TRIVIAL(warning) << "[configuration] " << failure << ": set aside as '" << orvi::logging::escaped(name)
                               << "'";
    // The newest few are kept.
    std::vector<fs::path> kept;
    const auto prefix = path.filename().string() + ".refused-";
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) {
            kept.push_back(it->path());
        }
    }
    std::sort(kept.begin(), kept.end());
    for (std::size_t at = 0; at + set_aside_kept < kept.size(); ++at) {
        fs::remove_all(kept[at], ec);
    }
    return true;
}

void configuration::remove_temporaries(const fs::path& folder)
{
    if (utility_build) {
        return;
    }
    // Left by a store that a killed run did not finish.
    const auto prefix = std::string(file_name) + ".";
    const std::string suffix = ".tmp";
    std::vector<fs::path> found;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(it->path());
        }
    }
    for (const auto& path : found) {
        const auto shown = orvi::logging::escaped(path.filename().string());
        if (fs::symlink_status(path, ec).type() != fs::directory_file && fs::remove(path, ec)) {
            BOOST_LOG_TRIVIAL(info) << "[configuration] temporary file '" << shown << "' of an unfinished store removed";
        } else if (ec) {
            BOOST_LOG_TRIVIAL(error) << "[configuration] temporary file '" << shown
                                     << "' of an unfinished store could not be removed: " << ec.message();
        }
    }
}

bool configuration::validate(const pt::ptree& tree) const
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] validating configuration...";
    std::size_t unrecognized = 0;
    std::size_t refused = 0;
    for_each_leaf(tree, [&](const std::string& path, const pt::ptree& node) {
        if (!index_of(path)) {
            log_unrecognized(path);
            ++unrecognized;
        } else if (orvi::logging::has_unsafe_character(node.data())) {
            log_refused(path);
            ++refused;
        }
    });
    if (unrecognized == 0 && refused == 0) {
        BOOST_LOG_TRIVIAL(info) << "[configuration] configuration validated";
        return true;
    }
    std::string errors;
    if (unrecognized > 0) {
        errors = counted(unrecognized, "unrecognized setting");
    }
    if (refused > 0) {
        errors += (errors.empty() ? "" : ", ") + counted(refused, "refused value");
    }
    BOOST_LOG_TRIVIAL(error) << "[configuration] configuration validated with errors (" << errors << ")";
    return false;
}

bool configuration::load(const fs::path& path)
{
    pending_signals pending;
    bool loaded = false;
    {
        std::lock_guard<std::recursive_mutex> lock(file_mutex_);
        loaded = load(path, pending);
    }
    emit_settings(pending);
    return loaded;
}

bool configuration::load(const fs::path& path, pending_signals& pending)
{
    file_loaded_ = true;
    pt::ptree tree;
    std::string failure;
    if (read_stored(path, tree, failure) != file_found::parsed) {
        put_defaults(pending);
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] loading configuration...";
    for (int index = 0; index < setting_count; ++index) {
        const auto key = key_at(index);
        auto node = tree.get_child_optional(dotted(key));
        const auto value = node ? node->data() : default_at(index);
        put(key, value);
        pending.emplace_back(index, value);
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] configuration loaded";
    return true;
}

void configuration::put_defaults(pending_signals& pending)
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] loading default configuration...";
    for (int index = 0; index < setting_count; ++index) {
        put(key_at(index), default_at(index));
        pending.emplace_back(index, default_at(index));
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] default configuration loaded";
}

bool configuration::load_default(std::string* failure)
{
    pending_signals pending;
    {
        std::lock_guard<std::recursive_mutex> lock(file_mutex_);
        std::string why;
        const auto path = file_path(&why);
        boost::system::error_code ec;
        if (!path.empty() && !fs::remove(path, ec) && ec && ec != boost::system::errc::no_such_file_or_directory) {
            why = "configuration file '" + orvi::logging::escaped(path.string())
                  + "' could not be deleted: " + ec.message();
        } else if (!path.empty()) {
            why.clear();
        }
        if (!why.empty()) {
            BOOST_LOG_TRIVIAL(error) << "[configuration] default configuration not loaded: " << why;
            if (failure != nullptr) {
                *failure = why;
            }
            return false;
        }
        file_loaded_ = true;
        put_defaults(pending);
    }
    // Every setting is settled and the file gone before any slot runs.
    emit_settings(pending);
    return true;
}

bool configuration::store(const pt::ptree& tree, std::string* failure)
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] storing configuration...";
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    std::string why;
    const auto path = file_path(&why);
    std::optional<std::string> written;
    if (path.empty()) {
        written = ": " + why;
    } else {
        try {
            written = write_atomically(path, tree);
        } catch (const std::exception& e) {
            written = path.string() + ": " + e.what();
        }
        if (written) {
            written = " in file '" + orvi::logging::escaped(path.string()) + "': " + orvi::logging::escaped(*written);
        }
    }
    if (written) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] configuration could not be stored" << *written;
        if (failure != nullptr) {
            *failure = "configuration could not be stored" + *written;
        }
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] configuration stored";
    return true;
}

bool configuration::apply_changes(const pt::ptree& tree)
{
    auto next = document();
    pending_signals pending;
    const bool changed = stage_changes(tree, next, pending) > 0;
    commit(pending, 0);
    emit_settings(pending);
    return changed;
}

std::size_t configuration::stage_changes(const pt::ptree& tree, pt::ptree& next, pending_signals& pending) const
{
    std::size_t changes = 0;
    for_each_leaf(tree, [&](const std::string& path, const pt::ptree& node) {
        if (change(next, path, node.data(), pending)) {
            ++changes;
        }
    });
    BOOST_LOG_TRIVIAL(info) << "[configuration] configuration reloaded ("
                            << (changes == 0 ? std::string("already up-to-date") : counted(changes, "change"))
                            << ")";
    return changes;
}

void configuration::merge_into(const pt::ptree& source, pt::ptree& target) const
{
    for_each_leaf(source, [&](const std::string& path, const pt::ptree& node) {
        if (index_of(path)) {
            target.put(dotted(path), node.data());
        }
    });
}

int configuration::add_check(std::vector<int> settings, value_check check)
{
    std::lock_guard<std::mutex> lock(checks_mutex_);
    const int number = next_check_++;
    checks_[number] = check_entry{std::move(settings), std::move(check)};
    return number;
}

void configuration::remove_check(int number)
{
    std::lock_guard<std::mutex> lock(checks_mutex_);
    checks_.erase(number);
}

std::optional<std::string> configuration::refusal_of(const pt::ptree& tree) const
{
    std::map<int, std::string> proposed;
    for_each_leaf(tree, [&](const std::string& path, const pt::ptree& node) {
        if (const auto index = index_of(path)) {
            proposed[*index] = node.data();
        }
    });
    std::vector<value_check> concerned;
    {
        std::lock_guard<std::mutex> lock(checks_mutex_);
        for (const auto& [number, entry] : checks_) {
            const bool concerns = std::any_of(entry.settings.begin(), entry.settings.end(),
                                              [&](int index) { return proposed.count(index) > 0; });
            if (concerns) {
                concerned.push_back(entry.check);
            }
        }
    }
    const auto values = [&](int index) {
        const auto found = proposed.find(index);
        return found != proposed.end() ? found->second : get(index);
    };
    for (const auto& check : concerned) {
        if (auto refusal = check(values)) {
            return refusal;
        }
    }
    return std::nullopt;
}

bool configuration::reload(const pt::ptree& tree, std::string* refusal, std::string* not_stored)
{
    // Files a setting names are read here, before any lock of the store.
    if (auto reason = refusal_of(tree)) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] configuration refused: " << orvi::logging::escaped(*reason);
        if (refusal != nullptr) {
            *refusal = std::move(*reason);
        }
        return false;
    }
    pending_signals pending;
    const bool changed = store_changes(tree, pending, not_stored);
    // The changes are in the file and in memory before any slot runs.
    emit_settings(pending);
    return changed;
}

bool configuration::store_changes(const pt::ptree& tree, pending_signals& pending, std::string* not_stored)
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    if (!validate(tree)) {
        return false;
    }
    std::string failure;
    const auto path = file_path(&failure);
    // A folder taken only now: its file is loaded first, as at a start.
    if (!path.empty() && !file_loaded_) {
        remove_temporaries(path.parent_path());
        load(path, pending);
    }
    auto next = document();
    const auto first = pending.size();
    if (stage_changes(tree, next, pending) == 0) {
        return false;
    }
    bool stored = false;
    if (!path.empty()) {
        // The request is merged into the file as it is; without a usable
        // file, the request alone is stored, in the nested form that loading
        // reads. A file that could not be read is not replaced.
        pt::ptree merged;
        if (read_stored(path, merged, failure) != file_found::unread) {
            merge_into(tree, merged);
            stored = store(merged, &failure);
        }
    }
    if (!stored) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] configuration not changed: " << failure;
        pending.resize(first);
        if (not_stored != nullptr) {
            *not_stored = failure;
        }
        return false;
    }
    commit(pending, first);
    return true;
}

bool configuration::reload(const fs::path& path)
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] reloading configuration...";
    auto tree = read_file(path);
    if (!tree) {
        return false;
    }
    return reload(*tree);
}

bool configuration::reload(const std::string& text, std::string* refusal, std::string* not_stored)
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] reloading configuration...";
    pt::ptree tree;
    try {
        orvi::auxiliary::ptree_from_json(text).swap(tree);
    } catch (const std::exception&) {
        // The text may hold the proxy password in any spelling: only its length is shown.
        BOOST_LOG_TRIVIAL(error) << "[configuration] invalid configuration '" << orvi::logging::length_only(text)
                                 << "': contains malformed JSON";
        return false;
    }
    return reload(tree, refusal, not_stored);
}

bool configuration::reload(const char* text)
{
    return reload(std::string(text));
}

} // namespace velmo::configuration
