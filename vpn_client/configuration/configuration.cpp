#include "vpn_client/configuration/configuration.hpp"

#include <algorithm>
#include <functional>
#include <sstream>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "shared/auxiliary/ptree_text.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/logging/quoted.hpp"
#include "shared/logging/unsafe_character.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/environment.hpp"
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
    const auto cannot_open = std::string(pt::json_parser_error("cannot open file", path.string(), 0).what());
    if (path.empty()) {
        return cannot_open;
    }
    boost::system::error_code ec;
    switch (orvi::platform::replace_private_file(path, text.str(), ec)) {
    case orvi::platform::write_stage::create:
        return cannot_open;
    case orvi::platform::write_stage::write:
        return path.string() + ": " + ec.message();
    case orvi::platform::write_stage::none:
        break;
    }
    return std::nullopt;
}

} // namespace

configuration::configuration()
{
    bind_signals(std::make_index_sequence<setting_count>());

    for (int index = 0; index < setting_count; ++index) {
        const auto& row = settings_table[index];
        table_.insert(table_type::value_type(index, row.key, setting_info{row.default_value, row.secret}));
    }
    // The folder of the file is ours before the file is read.
    orvi::platform::service_folder({"ORVI", "VPN Client"}, "configuration");
    load(file_path());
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
    auto old = get(key);
    if (old && *old == value) {
        BOOST_LOG_TRIVIAL(debug) << "[configuration] '" << name << "' not changed to '" << shown
                                 << "' (already up-to-date)";
        return false;
    }
    if (!put(key, value).first) {
        return false;
    }
    pending.emplace_back(*index, value);
    BOOST_LOG_TRIVIAL(info) << "[configuration] '" << name << "' changed to '" << shown << "'";
    return true;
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

fs::path configuration::file_path() const
{
    auto program_data = orvi::platform::environment_variable("ProgramData");
    if (!program_data) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] 'ProgramData' environmental variable does not exist";
        return {};
    }
    boost::system::error_code ec;
    if (program_data->empty() || !fs::exists(*program_data, ec)) {
        BOOST_LOG_TRIVIAL(error)
            << "[configuration] 'ProgramData' environmental variable does not point to an existing directory.";
        return {};
    }
    return fs::path(*program_data) / "ORVI" / "VPN Client" / "configuration.json";
}

std::optional<pt::ptree> configuration::read_file(const fs::path& path) const
{
    const auto text = orvi::logging::escaped(path.string());
    boost::system::error_code ec;
    // A link counts as there, so that it is refused below rather than followed.
    if (path.empty() || !fs::exists(fs::symlink_status(path, ec))) {
        BOOST_LOG_TRIVIAL(warning) << "[configuration] configuration file '" << text << "' does not exist";
        return std::nullopt;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] reading configuration file '" << text << "'...";
    // Only a regular file of ours is read: a link, a FIFO or a device there,
    // or a file someone else planted, counts as malformed.
    std::string content;
    try {
        if (orvi::platform::read_service_file(path, content, ec) == orvi::platform::file_read::read) {
            // Swapped in: a tree has no move constructor, and a copy is as deep as the tree.
            std::optional<pt::ptree> tree(std::in_place);
            orvi::auxiliary::ptree_from_json(content).swap(*tree);
            return tree;
        }
    } catch (const std::exception&) {
    }
    BOOST_LOG_TRIVIAL(error) << "[configuration] invalid configuration file '" << text
                             << "': contains malformed JSON";
    return std::nullopt;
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
    auto tree = read_file(path);
    if (!tree || !validate(*tree)) {
        load_default();
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] loading configuration...";
    for (int index = 0; index < setting_count; ++index) {
        const auto key = key_at(index);
        auto node = tree->get_child_optional(dotted(key));
        apply(key, node ? node->data() : default_at(index));
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] configuration loaded";
    return true;
}

void configuration::load_default()
{
    pending_signals pending;
    {
        std::lock_guard<std::recursive_mutex> lock(file_mutex_);
        BOOST_LOG_TRIVIAL(info) << "[configuration] loading default configuration...";
        for (int index = 0; index < setting_count; ++index) {
            put(key_at(index), default_at(index));
            pending.emplace_back(index, default_at(index));
        }
        const auto path = file_path();
        boost::system::error_code ec;
        if (!path.empty() && !fs::remove(path, ec) && ec && ec != boost::system::errc::no_such_file_or_directory) {
            BOOST_LOG_TRIVIAL(error) << "[configuration] configuration file '" << orvi::logging::escaped(path.string())
                                     << "' could not be deleted: " << ec.message();
        }
        BOOST_LOG_TRIVIAL(info) << "[configuration] default configuration loaded";
    }
    // Every setting is settled and the file gone before any slot runs.
    emit_settings(pending);
}

bool configuration::store(const pt::ptree& tree)
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] storing configuration...";
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const auto path = file_path();
    std::optional<std::string> failure;
    try {
        failure = write_atomically(path, tree);
    } catch (const std::exception& e) {
        failure = path.string() + ": " + e.what();
    }
    if (failure) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] configuration could not be stored in file '"
                                 << orvi::logging::escaped(path.string()) << "': " << orvi::logging::escaped(*failure);
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] configuration stored";
    return true;
}

bool configuration::apply_changes(const pt::ptree& tree)
{
    pending_signals pending;
    const bool changed = apply_changes(tree, pending);
    emit_settings(pending);
    return changed;
}

bool configuration::apply_changes(const pt::ptree& tree, pending_signals& pending)
{
    std::size_t changes = 0;
    for_each_leaf(tree, [&](const std::string& path, const pt::ptree& node) {
        if (set(path, node.data(), pending)) {
            ++changes;
        }
    });
    BOOST_LOG_TRIVIAL(info) << "[configuration] configuration reloaded ("
                            << (changes == 0 ? std::string("already up-to-date") : counted(changes, "change"))
                            << ")";
    return changes > 0;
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

bool configuration::reload(const pt::ptree& tree, std::string* refusal)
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
    {
        std::lock_guard<std::recursive_mutex> lock(file_mutex_);
        if (!validate(tree)) {
            return false;
        }
        if (!apply_changes(tree, pending)) {
            return false;
        }
        // Without a file the request alone is stored, in the nested form that
        // loading reads.
        pt::ptree stored;
        if (auto file = read_file(file_path())) {
            stored.swap(*file);
        }
        merge_into(tree, stored);
        store(stored);
    }
    // The changes are in memory and in the file before any slot runs.
    emit_settings(pending);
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

bool configuration::reload(const std::string& text, std::string* refusal)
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
    return reload(tree, refusal);
}

bool configuration::reload(const char* text)
{
    return reload(std::string(text));
}

} // namespace velmo::configuration
