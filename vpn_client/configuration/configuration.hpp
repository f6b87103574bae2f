#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "shared/auxiliary/observable.hpp"
#include "shared/auxiliary/operating_system.hpp"
#include "shared/auxiliary/singleton.hpp"
#include "vpn_client/configuration/observables.hpp"
#include "vpn_client/configuration/setting_info.hpp"
#include "vpn_client/configuration/stored_file.hpp"

namespace velmo::configuration {

// The process-wide store of the fifteen settings, kept in
// $ProgramData/ORVI/VPN Client/configuration.json.
//
// Every member may be called from any thread. Slots run synchronously on the
// thread that applied the change, once the change is settled and no lock of
// the store is held; they may call back into the store.
class configuration : public orvi::auxiliary::singleton<configuration>,
                      public orvi::auxiliary::observable<observables> {
    friend class orvi::auxiliary::singleton<configuration>;

public:
    static constexpr int setting_count = 15;
    static constexpr const char* masked_value = "********";

    // Settings by index.
    static constexpr int log_severity_level = 0;
    static constexpr int rest_ssl_configuration = 1;
    static constexpr int rest_ssl_certificate = 2;
    static constexpr int rest_ssl_private_key = 3;
    static constexpr int connection_type = 4;
    static constexpr int stunnel_host = 5;
    static constexpr int stunnel_port = 6;
    static constexpr int openvpn_dev_node = 7;
    static constexpr int proxy_enabled = 8;
    static constexpr int proxy_type = 9;
    static constexpr int proxy_authentication_method = 10;
    static constexpr int proxy_authentication_username = 11;
    static constexpr int proxy_authentication_password = 12;
    static constexpr int proxy_host = 13;
    static constexpr int proxy_port = 14;

    ~configuration() override;

    // Current value of a setting; std::out_of_range for a bad index.
    std::string get(int index) const;
    // Value at a dotted path of the document, whether or not it is a setting.
    std::optional<std::string> get(const std::string& key) const;
    bool is_default(int index) const;

    std::string key_at(int index) const;
    setting_info info_at(int index) const;
    std::string default_at(int index) const;
    std::optional<int> index_of(const std::string& key) const;
    std::string display_name(int index) const;

    // Stores the value and emits the setting's signal, also when it is
    // unchanged. Returns whether the key is a setting (and was applied) and
    // its index. A value with a control character is refused.
    std::pair<bool, int> apply(const std::string& key, const std::string& value);
    // Changes a setting when the value differs; true when it changed.
    bool set(const std::string& key, const std::string& value);
    bool set(int index, const std::string& value);

    boost::property_tree::ptree document() const;
    // The document with every secret value replaced by "********".
    boost::property_tree::ptree masked() const;
    bool use_tun() const;
    // The detected operating system, detected again while the kept record is empty.
    orvi::auxiliary::operating_system get_operating_system();

    // The largest configuration.json that is read.
    static constexpr std::size_t file_limit = stored_file::file_limit;
    // Set-aside files kept beside configuration.json, the newest.
    static constexpr std::size_t set_aside_kept = stored_file::set_aside_kept;
    // How long after a failed try the data folder is not tried again.
    static constexpr std::chrono::seconds folder_pause = stored_file::folder_pause;

    // The JSON of a regular file of the service's own of at most file_limit
    // bytes; nothing otherwise, with a line saying why.
    std::optional<boost::property_tree::ptree> read_file(const boost::filesystem::path& path) const;
    // Every leaf is a setting and no value holds a control character.
    bool validate(const boost::property_tree::ptree& tree) const;
    // Applies configuration.json, as a start does; false when the defaults
    // apply instead. A file read and found malformed, or holding anything
    // but settings, is deleted; a link, a FIFO, a file with another name or
    // anything else that is not a regular file of the service's own is set
    // aside beside it (stored_file::set_aside); a file that could not be
    // read, or is larger than file_limit, is left as it is. The certificate
    // utility's build changes no file.
    bool load();
    // Deletes configuration.json, then applies the defaults. When the file
    // cannot be deleted, or its folder was not taken, nothing changes: false,
    // and failure, when given, says why.
    bool load_default(std::string* failure = nullptr);
    // Writes the tree as configuration.json, on the disk before it returns.
    bool store(const boost::property_tree::ptree& tree, std::string* failure = nullptr);
    bool apply_changes(const boost::property_tree::ptree& tree);
    // Stores the settings of the tree, merged into the file (into the
    // settings in use where the file holds no settings), and then applies
    // them: the settings in use are then what the file holds, also those the
    // file held that the tree does not name. False when nothing changed and
    // the file held the settings in use already, the tree was refused or the
    // change could not be stored. When refusal is given, it gets the reason
    // a check gave for refusing the tree; when not_stored is given, why the
    // change could not be stored (the settings then stay as they were). Both
    // stay empty for other failures.
    bool reload(const boost::property_tree::ptree& tree, std::string* refusal = nullptr,
                std::string* not_stored = nullptr);
    bool reload(const boost::filesystem::path& path);
    bool reload(const std::string& text, std::string* refusal = nullptr, std::string* not_stored = nullptr);
    bool reload(const char* text);
    // Why values, the values the settings would hold after a change, cannot
    // be used; nothing when they can.
    using value_check = std::function<std::optional<std::string>(const std::function<std::string(int)>& values)>;
    // Has reload run check, with no lock of the store held, before it applies
    // a tree that holds one of the settings, and refuse the tree when the
    // check gives a reason. Returns the number that removes the check.
    int add_check(std::vector<int> settings, value_check check);
    void remove_check(int number);

    // Copies the leaves of source that are settings into target at their dotted paths.
    void merge_into(const boost::property_tree::ptree& source, boost::property_tree::ptree& target) const;

private:
    using table_type = boost::bimap<boost::bimaps::set_of<int>, boost::bimaps::set_of<std::string>,
                                    boost::bimaps::with_info<setting_info>>;

    configuration();

    // Signals to emit once the data is settled and no lock is held, in order.
    using pending_signals = std::vector<std::pair<int, std::string>>;

    template <std::size_t... N>
    void bind_signals(std::index_sequence<N...>);
    // Stores the value without a signal; as apply otherwise.
    std::pair<bool, int> put(const std::string& key, const std::string& value);
    bool set(const std::string& key, const std::string& value, pending_signals& pending);
    // Puts the value into next when it differs, with the line set logs.
    bool change(boost::property_tree::ptree& next, const std::string& key, const std::string& value,
                pending_signals& pending) const;
    // change for every leaf of the tree; the number of changes.
    std::size_t stage_changes(const boost::property_tree::ptree& tree, boost::property_tree::ptree& next,
                              pending_signals& pending) const;
    // Puts the values of the staged changes, from the first one on.
    void commit(const pending_signals& staged, std::size_t first);
    bool store_changes(const boost::property_tree::ptree& tree, pending_signals& pending, std::string* not_stored);

    // file_.read, then what a start does with a file it does not use; parsed
    // only for a file of settings alone.
    stored_file::found read_stored(boost::property_tree::ptree& tree, std::string& failure);
    // With file_mutex_ held, the folder taken: what a start does with the file.
    bool load(pending_signals& pending);
    void put_defaults(pending_signals& pending);
    // The value of each setting the tree gives the file, the default where it
    // gives none.
    std::vector<std::string> settings_of(const boost::property_tree::ptree& tree) const;
    // Makes the settings in use those of the tree stored, with a signal for
    // each one that changes.
    void settle(const boost::property_tree::ptree& stored, pending_signals& pending);
    // A slot that throws is logged; the other signals still run.
    void emit_setting(int index, const std::string& value);
    void emit_settings(const pending_signals& pending);
    std::string current(const std::string& key) const;
    // The reason the first check that the tree's settings concern gives.
    std::optional<std::string> refusal_of(const boost::property_tree::ptree& tree) const;

    std::array<setting_signal*, setting_count> signals_{};
    orvi::auxiliary::operating_system operating_system_;
    boost::property_tree::ptree document_;
    table_type table_;

    // Guards document_ and operating_system_; never held while a signal is emitted.
    mutable std::mutex mutex_;
    // Serialises reload, load_default and store against each other; never
    // held while a signal is emitted.
    std::recursive_mutex file_mutex_;
    // Guarded by file_mutex_.
    stored_file file_;
    // Guarded by file_mutex_: whether configuration.json was loaded, or found
    // missing, through the folder taken.
    bool file_loaded_ = false;

    struct check_entry {
        std::vector<int> settings;
        value_check check;
    };
    std::map<int, check_entry> checks_;
    int next_check_ = 0;
    // Guards checks_ and next_check_; never held while a check runs.
    mutable std::mutex checks_mutex_;
};

} // namespace velmo::configuration
