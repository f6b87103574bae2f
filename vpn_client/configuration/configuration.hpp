#pragma once

#include <array>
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

    // configuration.json; empty when ProgramData is unusable.
    boost::filesystem::path file_path() const;
    std::optional<boost::property_tree::ptree> read_file(const boost::filesystem::path& path) const;
    // Every leaf is a setting and no value holds a control character.
    bool validate(const boost::property_tree::ptree& tree) const;
    bool load(const boost::filesystem::path& path);
    void load_default();
    bool store(const boost::property_tree::ptree& tree);
    bool apply_changes(const boost::property_tree::ptree& tree);
    // Applies and stores the settings of the tree; false when nothing
    // changed or the tree was refused, and then, when refusal is given, the
    // reason a check gave for refusing it (empty for other failures).
    bool reload(const boost::property_tree::ptree& tree, std::string* refusal = nullptr);
    bool reload(const boost::filesystem::path& path);
    bool reload(const std::string& text, std::string* refusal = nullptr);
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
    bool apply_changes(const boost::property_tree::ptree& tree, pending_signals& pending);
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
