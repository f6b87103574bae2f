/*
 * Holds the client's fixed set of settings, each with an index, a dotted key, a default and a
 * secret flag, in a property tree guarded by mutex_, and keeps them in step with a stored
 * configuration file. A change is first staged on a copy of the tree as (index, value) pairs in a
 * pending list. It is then committed into the tree with put. Only once the locks are released are
 * the per-setting signals emitted with the new values. Reloads from a tree, a file or JSON text
 * pass registered checks, validation, a merge into the stored file and a store before anything is
 * committed. file_mutex_ serialises all file work and is recursive because store_changes calls
 * store while holding it.
 */
#include "vpn_client/configuration/configuration.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "shared/auxiliary/ptree_text.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/logging/quoted.hpp"
#include "shared/logging/unsafe_character.hpp"

namespace velmo::configuration {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

// A row's position in settings_table is the setting's index, which is used for its signal, its
// default and the key lookup. secret makes the value appear as masked_value in logs and in
// masked().
struct setting_row {
    const char* key;
    const char* default_value;
    bool secret;
};

// The constructor inserts row N as index N, so reordering rows changes every index. An empty
// default such as proxy.host means the setting starts with the empty string.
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

// Splits on '.', so "proxy.authentication.password" addresses the nested node proxy, then
// authentication, then password, rather than one member with dots in its name.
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
    // For example, counted(2, "change") gives "2 changes", counted(1, "refused value") gives "1
    // refused value", and counted(0, "change") gives "0 changes".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace

configuration::configuration()
{
    // The signal pointers must be bound before any emit_setting call below reaches signals_ by
    // index.
    bind_signals(std::make_index_sequence<setting_count>());

    for (int index = 0; index < setting_count; ++index) {
        const auto& row = settings_table[index];
        // The table is a two-way map: left looks up the key by index and right looks up the index
        // by key, with the setting_info carried alongside.
        table_.insert(table_type::value_type(index, row.key, setting_info{row.default_value, row.secret}));
    }
    // The file only through a folder that is ours; without one, the defaults.
    std::string failure;
    if (!file_.take(&failure)) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] no configuration file is used: " << failure
                                 << "; the default settings apply";
        // Without a folder the defaults are both written and signalled, so every slot still gets
        // an initial value.
        pending_signals pending;
        put_defaults(pending);
        emit_settings(pending);
    } else {
        load();
    }
    // Detects the operating system once during construction, so later calls return the cached
    // value.
    get_operating_system();
}

configuration::~configuration()
{
    BOOST_LOG_TRIVIAL(trace) << "[configuration] ~configuration";
}

std::string configuration::get(int index) const
{
    // Gives the empty string for a setting with no value, although construction puts a value for
    // every setting.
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
    // Compares strings only: a value explicitly set to its default counts as default, and "False"
    // differs from "false".
    return get(index) == default_at(index);
}

std::string configuration::key_at(int index) const
{
    // at throws std::out_of_range for an index outside the table.
    return table_.left.at(index);
}

setting_info configuration::info_at(int index) const
{
    // Called for its bounds check: an unknown index throws here, so the find below never yields
    // end before being dereferenced.
    table_.left.at(index);
    return table_.left.find(index)->info;
}

std::string configuration::default_at(int index) const
{
    return info_at(index).default_value;
}

std::optional<int> configuration::index_of(const std::string& key) const
{
    // Only full keys match: a prefix such as "proxy" or an unknown leaf gives nullopt.
    auto found = table_.right.find(key);
    if (found == table_.right.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string configuration::display_name(int index) const
{
    // Only the first '.' and the first '_' become spaces, so "rest.ssl.private_key" becomes "rest
    // ssl.private key".
    auto name = key_at(index);
    if (auto dot = name.find('.'); dot != std::string::npos) {
        name[dot] = ' ';
    }
    if (auto underscore = name.find('_'); underscore != std::string::npos) {
        name[underscore] = ' ';
    }
    return name;
}

// The fold runs over 0..setting_count-1 and stores the address of each compile-time signal<N>(),
// so emit_setting can reach it by a runtime index.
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

// Writes straight into document_ with no signal and no comparison with the old value. It returns
// (false, -1) for an unknown key, (false, index) for a refused value and (true, index) otherwise.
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

// Unlike set, this emits even when the value equals the current one, and it logs no change.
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
    // Signals run only after the change has been committed.
    const bool changed = set(key, value, pending);
    emit_settings(pending);
    return changed;
}

// Staging on a copy leaves document_ untouched when the change is refused or unchanged. commit
// starts at first, so entries the caller already had in pending are not put again.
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

// Only next and pending are altered. It returns false for an unknown key, a refused value or a
// value equal to the one in next. A key absent from next always counts as a change.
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
    // Compares with next rather than document_, so when stage_changes passes several leaves, each
    // one sees those staged before it.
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
    // Each entry goes through put, which checks the key and the value again before writing.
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

// Leaves whose path is not a setting are copied unchanged; only setting leaves flagged secret are
// replaced by masked_value.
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
    // Answers false whatever the settings hold.
    return false;
}

// Double-checked caching: detection runs outside the lock, so a slow detection blocks no reader.
// If two threads race, the first stored result is kept and both return it.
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

std::optional<pt::ptree> configuration::read_file(const fs::path& path) const
{
    // Swapped in: a tree has no move constructor, and a copy is as deep as the tree.
    std::optional<pt::ptree> tree(std::in_place);
    std::string failure;
    const auto found = stored_file::read_path(path, *tree, failure);
    // Only an untrusted file is logged here; a malformed, missing or unread file just gives
    // nullopt.
    if (found == stored_file::found::untrusted) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure;
    }
    if (found != stored_file::found::parsed) {
        tree.reset();
    }
    return tree;
}

// parsed means a valid tree is in tree. A file that is malformed or fails validate is discarded
// and reported as missing, as is an untrusted file that was set aside. unread means a file remains
// that could not be used and must not be replaced.
stored_file::found configuration::read_stored(pt::ptree& tree, std::string& failure)
{
    switch (file_.read(tree, failure)) {
    case stored_file::found::parsed:
        if (validate(tree)) {
            return stored_file::found::parsed;
        }
        [[fallthrough]];
    case stored_file::found::malformed:
        tree.clear();
        file_.discard();
        return stored_file::found::missing;
    case stored_file::found::untrusted:
        return file_.set_aside(failure) ? stored_file::found::missing : stored_file::found::unread;
    case stored_file::found::unread:
        return stored_file::found::unread;
    case stored_file::found::missing:
        break;
    }
    return stored_file::found::missing;
}

// Visits every leaf and fails on any unknown key or any value with a control character. The
// summary then reads, for example, "1 unrecognized setting, 2 refused values".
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

bool configuration::load()
{
    pending_signals pending;
    bool loaded = false;
    {
        // The file work runs under file_mutex_, and the signals are emitted only after it is
        // released, so slots never run with the file lock held.
        std::lock_guard<std::recursive_mutex> lock(file_mutex_);
        std::string failure;
        if (file_.take(&failure)) {
            loaded = load(pending);
        } else {
            put_defaults(pending);
        }
    }
    emit_settings(pending);
    return loaded;
}

bool configuration::load(pending_signals& pending)
{
    // Set before reading, so store_changes does not load again even when the read fails and the
    // defaults are used.
    file_loaded_ = true;
    // A store a killed run did not finish may hold the last change.
    file_.recover([this](const pt::ptree& tree) { return validate(tree); });
    pt::ptree tree;
    std::string failure;
    if (read_stored(tree, failure) != stored_file::found::parsed) {
        put_defaults(pending);
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] loading configuration...";
    // Every setting is put and signalled: one absent from the file reverts to its default, and the
    // tree was validated, so each put succeeds.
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
    // Signals every setting, including ones that already held their default.
    for (int index = 0; index < setting_count; ++index) {
        put(key_at(index), default_at(index));
        pending.emplace_back(index, default_at(index));
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] default configuration loaded";
}

// Returns true only when the file was removed cleanly. If the folder cannot be taken, or the file
// is still there after a failed removal, the settings stay as they are. If the file is gone but
// its folder could not be flushed, the defaults still apply, yet the call returns false and
// reports the reason.
bool configuration::load_default(std::string* failure)
{
    pending_signals pending;
    bool removed = true;
    {
        std::lock_guard<std::recursive_mutex> lock(file_mutex_);
        std::string why;
        const bool taken = file_.take(&why);
        if (taken) {
            why = file_.remove().value_or(std::string());
        }
        if (!why.empty()) {
            removed = false;
            if (failure != nullptr) {
                *failure = why;
            }
            // A removal whose folder could not be flushed: the file is gone
            // all the same, and the settings follow it (answered as not reset).
            if (!taken || file_.there()) {
                BOOST_LOG_TRIVIAL(error) << "[configuration] default configuration not loaded: " << why;
                return false;
            }
            BOOST_LOG_TRIVIAL(error) << "[configuration] default configuration loaded but perhaps not on the disk: "
                                     << why;
        }
        file_loaded_ = true;
        put_defaults(pending);
    }
    // Every setting is settled and the file gone before any slot runs.
    emit_settings(pending);
    return removed;
}

// Returns false and fills failure when the folder cannot be taken, when file_.store returns an
// error text or when it throws.
bool configuration::store(const pt::ptree& tree, std::string* failure)
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] storing configuration...";
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    std::string why;
    // This holds an error message, not a success: file_.store returns one when writing fails and
    // nullopt when it succeeds.
    std::optional<std::string> written;
    if (!file_.take(&why)) {
        written = ": " + why;
    } else {
        const auto path = file_.path();
        try {
            written = file_.store(tree);
        } catch (const std::exception& e) {
            written = path.string() + ": " + e.what();
        }
        if (written) {
            // Gives failure texts such as "configuration could not be stored in file '<path>':
            // <reason>", with the path and the reason escaped.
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

// Works in memory only and stores nothing in the file. Unknown or refused leaves are logged and
// skipped instead of rejecting the whole tree.
bool configuration::apply_changes(const pt::ptree& tree)
{
    auto next = document();
    pending_signals pending;
    const bool changed = stage_changes(tree, next, pending) > 0;
    commit(pending, 0);
    emit_settings(pending);
    return changed;
}

// Leaves are staged depth first in member order, and the count returned is the number of leaves
// that actually changed.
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

// Unknown leaves are dropped, and every setting leaf overwrites the value already in target.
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
    // Numbers only increase and are never reused, so removing a number that is already removed
    // erases nothing.
    const int number = next_check_++;
    checks_[number] = check_entry{std::move(settings), std::move(check)};
    return number;
}

void configuration::remove_check(int number)
{
    std::lock_guard<std::mutex> lock(checks_mutex_);
    checks_.erase(number);
}

// A check runs only if it names a setting present in the request. Checks are copied under
// checks_mutex_ and run after it is released. They run in ascending number, and the first refusal
// wins.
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
        // A check sees the proposed value where the request holds one and the current value
        // elsewhere. For example, with only proxy.port given, a check sees the new port and the
        // current proxy.host.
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
    // Returns true only when the request changed something and that change was stored. refusal is
    // filled only by a check's refusal, and not_stored only by a failure to store.
    const bool changed = store_changes(tree, pending, not_stored);
    // The changes are in the file and in memory before any slot runs.
    emit_settings(pending);
    return changed;
}

bool configuration::store_changes(const pt::ptree& tree, pending_signals& pending, std::string* not_stored)
{
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    // Any unknown key or refused value rejects the whole request, unlike apply_changes.
    if (!validate(tree)) {
        return false;
    }
    std::string failure;
    const bool taken = file_.take(&failure);
    // A folder taken only now: its file is loaded first, as at a start.
    if (taken && !file_loaded_) {
        // load appends every setting to pending. first is taken afterwards, so a failed store
        // drops only the request's entries and keeps the loaded ones.
        load(pending);
    }
    auto next = document();
    const auto first = pending.size();
    const bool changed = stage_changes(tree, next, pending) > 0;
    // The request is merged into the file as it is; where the file holds no
    // settings (none, or one deleted or set aside just now), into the
    // settings in use, those that are not the defaults. A file that could
    // not be read is not replaced.
    pt::ptree merged;
    bool usable = false;
    bool held = false; // the file holds the settings in use
    if (taken) {
        // Snapshot of the values in use before the request is committed, to tell whether the file
        // matches them.
        std::vector<std::string> current;
        for (int index = 0; index < setting_count; ++index) {
            current.push_back(get(index));
        }
        switch (read_stored(merged, failure)) {
        case stored_file::found::parsed:
            usable = true;
            // Compared with absent keys read as defaults, so a file holding only the non-default
            // values still counts as holding the settings in use.
            held = settings_of(merged) == current;
            break;
        case stored_file::found::unread:
            break;
        default:
            usable = true;
            // No usable file: one is rebuilt from the settings that differ from their defaults.
            for (int index = 0; index < setting_count; ++index) {
                if (!is_default(index)) {
                    merged.put(dotted(key_at(index)), current[static_cast<std::size_t>(index)]);
                }
            }
            // With every setting at its default, an empty file equals the settings in use.
            held = merged.empty();
            break;
        }
    }
    // A file not used or not read: as when it holds the settings in use.
    if (!changed && (held || !usable)) {
        return false;
    }
    if (usable && !changed) {
        BOOST_LOG_TRIVIAL(warning) << "[configuration] the configuration file did not hold the settings in use: "
                                      "they are stored again";
    }
    bool stored = false;
    if (usable) {
        // Only the request's recognised leaves go into merged; the other values the file held are
        // kept.
        merge_into(tree, merged);
        stored = store(merged, &failure);
    }
    if (!stored) {
        if (not_stored != nullptr) {
            *not_stored = failure;
        }
        // A store whose folder could not be flushed: the file took the change
        // all the same, and the settings follow it (answered as not saved).
        pt::ptree now;
        std::string ignored;
        // Reads the file back: if it parses and holds the merged settings, the write landed even
        // though store failed.
        if (usable && file_.read(now, ignored) == stored_file::found::parsed &&
            settings_of(now) == settings_of(merged)) {
            BOOST_LOG_TRIVIAL(error) << "[configuration] configuration changed but perhaps not on the disk: "
                                     << failure;
            commit(pending, first);
            settle(merged, pending);
            return false;
        }
        BOOST_LOG_TRIVIAL(error) << "[configuration] configuration not changed: " << failure;
        // Drops the request's staged signals without putting them. Without a folder, usable stays
        // false, so a changed request always ends here with the reason from take.
        pending.resize(first);
        return false;
    }
    commit(pending, first);
    // What the file held besides the request is in use from now on too.
    settle(merged, pending);
    return true;
}

std::vector<std::string> configuration::settings_of(const pt::ptree& tree) const
{
    std::vector<std::string> values;
    for (int index = 0; index < setting_count; ++index) {
        const auto node = tree.get_child_optional(dotted(key_at(index)));
        // Absent keys give the default, so trees with and without the default values compare
        // equal.
        values.push_back(node ? node->data() : default_at(index));
    }
    return values;
}

// Applies every file value that differs from memory, including keys the request did not name, and
// queues their signals after the request's.
void configuration::settle(const pt::ptree& stored, pending_signals& pending)
{
    const auto values = settings_of(stored);
    for (int index = 0; index < setting_count; ++index) {
        const auto& value = values[static_cast<std::size_t>(index)];
        if (get(index) == value) {
            continue;
        }
        const auto shown = info_at(index).secret ? std::string(masked_value) : orvi::logging::quoted(value);
        BOOST_LOG_TRIVIAL(info) << "[configuration] '" << display_name(index) << "' changed to '" << shown
                                << "' (as the configuration file holds)";
        put(key_at(index), value);
        pending.emplace_back(index, value);
    }
}

bool configuration::reload(const fs::path& path)
{
    BOOST_LOG_TRIVIAL(info) << "[configuration] reloading configuration...";
    // An unreadable or unparsed file gives false, with no refusal or storage failure reported.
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
        // Parsing into a temporary that is then swapped in leaves tree empty if parsing throws.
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
    // Without this overload a string literal could convert to both std::string and fs::path, which
    // would make the call ambiguous; here it goes to the JSON-text reload.
    return reload(std::string(text));
}

} // namespace velmo::configuration
