#include "vpn_client/controller/controller.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/ssl.h>

#include "shared/auxiliary/random_string.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/logging/quoted.hpp"
#include "shared/logging/unsafe_character.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/generated_files.hpp"
#include "vpn_client/controller/key_pair.hpp"
#include "vpn_client/controller/key_pair_pool.hpp"
#include "vpn_client/controller/profile.hpp"
#include "vpn_client/status/status.hpp"

namespace velmo::controller {

namespace {

using velmo::configuration::configuration;
using velmo::status::code;
namespace tovra = velmo::connection::https::client::api::tovra;
namespace v2 = velmo::connection::https::client::api::v2;

constexpr std::uint16_t openvpn_management_port = 9251;
constexpr std::size_t management_password_length = 64;

std::string setting(int index)
{
    return configuration::instance().get(index);
}

// Waits until something accepts connections on host and port; false when
// nothing did before the deadline.
bool wait_for_port(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    for (;;) {
        boost::system::error_code error;
        const auto endpoints = resolver.resolve(host, port, error);
        if (!error) {
            boost::asio::ip::tcp::socket probe(context);
            boost::asio::connect(probe, endpoints, error);
            if (!error) {
                probe.close(error);
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

controller::controller() : work_(boost::asio::make_work_guard(context_))
{
    // Built before this object is complete, the logging objects are destroyed
    // after it: the destructor and the thread's last handler still log.
    boost::log::core::get();
    boost::log::trivial::logger::get();
    boost::log::sources::aux::get_severity_level();
    // Likewise OpenSSL, which the API clients and the key generation use on
    // the controller thread: its clean-up at exit runs after this object's.
    OPENSSL_init_ssl(0, nullptr);
    key_pool_ = std::make_unique<key_pair_pool>(rsa_key_bits_);
    thread_ = boost::thread([this] { run(); });
}

controller::~controller()
{
    BOOST_LOG_TRIVIAL(trace) << "[controller] ~controller";
    stop();
    // A client's worker thread is joined before the client goes.
    if (api_v2_client_) {
        api_v2_client_->stop();
    }
    if (tovra_client_) {
        tovra_client_->stop();
    }
    // The members go in reverse order: routes removed, management connection
    // closed, children ended, clients destroyed.
}

void controller::connect(const std::string& token, const std::string& sector, const std::string& api_version,
                         const std::string& controller_id, const std::string& agent_id,
                         const std::string& company_id)
{
    request next = std::array<std::string, 6>{token, sector, api_version, controller_id, agent_id, company_id};
    std::lock_guard<std::mutex> lock(requests_mutex_);
    if (!requests_.empty() && requests_.back()) {
        requests_.back() = std::move(next);
    } else {
        requests_.push_back(std::move(next));
    }
    post_request_handler();
}

void controller::disconnect()
{
    std::lock_guard<std::mutex> lock(requests_mutex_);
    requests_.erase(std::remove_if(requests_.begin(), requests_.end(), [](const request& r) { return r.has_value(); }),
                    requests_.end());
    if (requests_.size() >= waiting_disconnects) {
        return;
    }
    requests_.emplace_back();
    post_request_handler();
}

void controller::post_request_handler()
{
    // A handler posted for a request that was dropped runs the next one.
    if (handlers_posted_ < requests_.size()) {
        ++handlers_posted_;
        boost::asio::post(context_, [this] { run_next_request(); });
    }
}

void controller::run_next_request()
{
    request next;
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        --handlers_posted_;
        if (requests_.empty()) {
            return;
        }
        next = std::move(requests_.front());
        requests_.pop_front();
    }
    if (next) {
        const auto& a = *next;
        do_connect(a[0], a[1], a[2], a[3], a[4], a[5]);
    } else {
        do_disconnect();
    }
}

void controller::queue_disconnect()
{
    boost::asio::post(context_, [this] { do_disconnect(); });
}

void controller::end_connection()
{
    // The failed connection's clients and monitors may still have signals
    // queued: they are dropped, so nothing follows the failure but the
    // disconnect.
    ++generation_;
    queue_disconnect();
}

void controller::stop()
{
    work_.reset();
    context_.stop();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == boost::this_thread::get_id()) {
        // Stopped from one of its own handlers: the run loop ends after it.
        thread_.detach();
    } else {
        thread_.join();
    }
    // Its generator runs no longer than the objects it uses.
    if (key_pool_) {
        key_pool_->stop();
    }
}

void controller::run()
{
    // A failing handler must not end the thread: log it and go on with the
    // rest of the queue until the context is stopped.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] handler failed: " << orvi::logging::escaped(e.what());
        } catch (...) {
            BOOST_LOG_TRIVIAL(error) << "[controller] handler failed";
        }
    }
}

// Connect sequence

void controller::do_connect(const std::string& token, const std::string& sector, const std::string& api_version,
                            const std::string& controller_id, const std::string& agent_id,
                            const std::string& company_id)
{
    if (!velmo::status::status::instance().is_idle()) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] already connected to an agent";
        queue_disconnect();
    }
    ++generation_;
    // Cleared for both generations: a flag left over from an earlier
    // connection must not hide this one's first OpenVPN failure.
    termination_requested_ = false;

    BOOST_LOG_TRIVIAL(info) << "[controller] connecting to agent '" << orvi::logging::quoted(agent_id) << "' in sector '"
                            << orvi::logging::quoted(sector) << "' using " << "VPN Client" << " version " << ORVI_VERSION
                            << "...";
    emit<controller_signal::active_request>(token, controller_id, agent_id, company_id);

    if (api_version == "2") {
        if (api_v2_client_) {
            api_v2_client_->stop();
        }
        std::unique_ptr<api_v2_client> client;
        try {
            client = std::make_unique<api_v2_client>(sector);
        } catch (const std::runtime_error& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] cannot create API v2 client: " << orvi::logging::escaped(e.what());
            emit<controller_signal::api_compatibility_failure>();
            end_connection();
            return;
        }
        api_v2_client_ = std::move(client);
        emit<controller_signal::api_compatibility_success>();
        api_v2_get_discovery(token, agent_id, company_id);
        return;
    }

    if (tovra_client_) {
        tovra_client_->stop();
    }
    std::unique_ptr<tovra_client> client;
    try {
        client = std::make_unique<tovra_client>(sector);
    } catch (const std::runtime_error& e) {
        BOOST_LOG_TRIVIAL(error) << "[controller] cannot create Tovra client: " << orvi::logging::escaped(e.what());
        emit<controller_signal::api_compatibility_failure>();
        end_connection();
        return;
    }
    tovra_client_ = std::move(client);
    emit<controller_signal::api_compatibility_success>();
    tovra_get_agent_discovery(token, agent_id, company_id);
}

// Cloud request steps

void controller::tovra_get_agent_discovery(const std::string& token, const std::string& agent_id,
                                           const std::string& company_id)
{
    if (!tovra_client_) {
        return;
    }
    using signal = tovra::client_signal;
    auto& client = *tovra_client_;
    subscribe<signal::discovery_pending>(client, [this] {
        BOOST_LOG_TRIVIAL(debug) << "[controller] tovra discovery pending...";
        emit<controller_signal::api_discovery_pending>();
    });
    subscribe<signal::discovery_success>(client, [this, token, agent_id, company_id](const auto&) {
        BOOST_LOG_TRIVIAL(info) << "[controller] tovra discovery received";
        emit<controller_signal::api_discovery_success>();
        tovra_get_agent_information(token, agent_id, company_id);
    });
    subscribe<signal::discovery_failure>(client, [this](code value) {
        emit<controller_signal::api_discovery_failure>(value);
        end_connection();
    });
    client.get_discovery();
}

void controller::tovra_get_agent_information(const std::string& token, const std::string& agent_id,
                                             const std::string& company_id)
{
    if (!tovra_client_) {
        return;
    }
    using signal = tovra::client_signal;
    auto& client = *tovra_client_;
    subscribe<signal::agent_information_pending>(client, [this] {
        BOOST_LOG_TRIVIAL(debug) << "[controller] tovra agent information pending...";
        emit<controller_signal::api_agent_information_pending>();
    });
    subscribe<signal::agent_information_success>(
        client, [this, token, agent_id, company_id](const agent_information& information) {
            tovra_agent_information_received(information, token, agent_id, company_id);
        });
    subscribe<signal::agent_information_failure>(client, [this](code value) {
        emit<controller_signal::api_agent_information_failure>(value);
        end_connection();
    });
    client.get_agent_information(token, agent_id, company_id);
}

void controller::tovra_agent_information_received(const agent_information& information, const std::string& token,
                                                  const std::string& agent_id, const std::string& company_id)
{
    agent_ = information;
    std::ostringstream message;
    message << "[controller] tovra agent information received\n" << agent_;
    BOOST_LOG_TRIVIAL(info) << message.str();
    emit<controller_signal::api_agent_information_success>();
    tovra_get_openvpn_configuration(token, agent_id, company_id);
}

void controller::tovra_get_openvpn_configuration(const std::string& token, const std::string& agent_id,
                                                 const std::string& company_id)
{
    if (!tovra_client_) {
        return;
    }
    const auto connection_type = setting(configuration::connection_type);
    const std::string config_type = connection_type == "stunnel" ? "openvpn+stunnel" : "openvpn";
    const std::string protocol = "tcp";
    const std::string network_layer = configuration::instance().use_tun() ? "tun" : "tap";

    using signal = tovra::client_signal;
    auto& client = *tovra_client_;
    subscribe<signal::openvpn_configuration_pending>(client, [this] {
        BOOST_LOG_TRIVIAL(debug) << "[controller] tovra openvpn configuration pending...";
        emit<controller_signal::api_openvpn_configuration_pending>();
    });
    subscribe<signal::openvpn_configuration_success>(client, [this, connection_type](const std::string& text) {
        tovra_openvpn_configuration_received(text, connection_type);
    });
    subscribe<signal::openvpn_configuration_failure>(client, [this](code value) {
        emit<controller_signal::api_openvpn_configuration_failure>(value);
        end_connection();
    });
    client.get_openvpn_configuration(token, agent_id, company_id, config_type, protocol, network_layer);
}

void controller::api_v2_get_discovery(const std::string& token, const std::string& agent_id,
                                      const std::string& company_id)
{
    if (!api_v2_client_) {
        return;
    }
    using signal = v2::client_signal;
    auto& client = *api_v2_client_;
    subscribe<signal::discovery_pending>(client, [this] {
        BOOST_LOG_TRIVIAL(debug) << "[controller] api v2 discovery pending...";
        emit<controller_signal::api_discovery_pending>();
    });
    subscribe<signal::discovery_success>(client, [this, token, agent_id, company_id](const auto&) {
        BOOST_LOG_TRIVIAL(info) << "[controller] api v2 discovery received";
        emit<controller_signal::api_discovery_success>();
        api_v2_get_openvpn_configuration(token, agent_id, company_id);
    });
    subscribe<signal::discovery_failure>(client, [this](code value) {
        emit<controller_signal::api_discovery_failure>(value);
        end_connection();
    });
    client.get_discovery();
}

void controller::api_v2_get_openvpn_configuration(const std::string& token, const std::string& agent_id,
                                                  const std::string& company_id)
{
    if (!api_v2_client_) {
        return;
    }
    const auto connection_type = setting(configuration::connection_type);
    // The pair made ahead, else one made now; used for this request alone.
    std::shared_ptr<const rsa_key_pair> key_pair;
    if (key_pool_) {
        key_pair = key_pool_->take();
    }
    if (!key_pair) {
        try {
            key_pair = std::make_shared<const rsa_key_pair>(generate_rsa_key_pair(rsa_key_bits_));
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] Occurred during RSA key generation: " << orvi::logging::escaped(e.what()) << ".";
            emit<controller_signal::api_openvpn_configuration_failure>(code::openvpn_configuration_unexpected_response);
            end_connection();
            return;
        }
    }
    const std::string network_layer = configuration::instance().use_tun() ? "tun" : "tap";

    using signal = v2::client_signal;
    auto& client = *api_v2_client_;
    subscribe<signal::openvpn_configuration_pending>(client, [this] {
        BOOST_LOG_TRIVIAL(debug) << "[controller] api v2 openvpn configuration pending...";
        emit<controller_signal::api_openvpn_configuration_pending>();
    });
    subscribe<signal::openvpn_configuration_success>(
        client, [this, connection_type, key_pair](const vpn_config& config) {
            api_v2_openvpn_configuration_received(config, connection_type, key_pair->private_pem);
        });
    subscribe<signal::openvpn_configuration_failure>(client, [this](code value) {
        emit<controller_signal::api_openvpn_configuration_failure>(value);
        end_connection();
    });
    client.get_openvpn_configuration(token, agent_id, company_id, network_layer, connection_type, key_pair->public_pem);
}

// OpenVPN configuration handlers

void controller::tovra_openvpn_configuration_received(const std::string& configuration,
                                                      const std::string& connection_type)
{
    BOOST_LOG_TRIVIAL(info) << "[controller] tovra openvpn configuration received";
    auto profile = profile_allowed(configuration);
    if (!profile) {
        return;
    }
    emit<controller_signal::api_openvpn_configuration_success>();
    dispatch_by_connection_type(std::move(*profile), connection_type);
}

void controller::api_v2_openvpn_configuration_received(const vpn_config& config, const std::string& connection_type,
                                                       const std::string& private_key)
{
    {
        std::ostringstream message;
        message << "[controller] api v2 openvpn configuration received\n" << config;
        BOOST_LOG_TRIVIAL(info) << message.str();
    }
    // Checked before the key and the management line of our own are added.
    auto profile = profile_allowed(config.openvpn_configuration);
    if (!profile) {
        return;
    }
    emit<controller_signal::api_openvpn_configuration_success>();
    profile->add_key(private_key);

    management_password_ = orvi::auxiliary::random_string(management_password_length);
    store_management_credentials(management_password_);
    management_port_ = openvpn_management_port;
    BOOST_LOG_TRIVIAL(info) << "[controller] OpenVPN management interface port: " << management_port_;

    profile->management = {"management", "localhost", std::to_string(management_port_),
                           management_credentials_path().string()};
    dispatch_by_connection_type(std::move(*profile), connection_type);
}

namespace {

void log_refusal(const profile_fault& fault)
{
    BOOST_LOG_TRIVIAL(error) << "[controller] openvpn configuration refused: line " << fault.line << ": '"
                             << orvi::logging::escaped(fault.directive) << "' " << fault.reason;
}

} // namespace

std::optional<openvpn_profile> controller::profile_allowed(const std::string& profile)
{
    auto read = read_profile(profile);
    if (auto* allowed = std::get_if<openvpn_profile>(&read)) {
        return std::move(*allowed);
    }
    log_refusal(std::get<profile_fault>(read));
    emit<controller_signal::api_openvpn_configuration_failure>(code::openvpn_configuration_unexpected_fields);
    end_connection();
    return std::nullopt;
}

bool controller::store_profile(const openvpn_profile& profile)
{
    const auto text = profile_text(profile);
    if (const auto fault = check_profile_text(text, profile)) {
        log_refusal(*fault);
        emit<controller_signal::api_openvpn_configuration_failure>(code::openvpn_configuration_unexpected_fields);
        return false;
    }
    store_openvpn_configuration(text);
    return true;
}

void controller::dispatch_by_connection_type(openvpn_profile profile, const std::string& connection_type)
{
    if (connection_type == "stunnel") {
        if (stunnel_rewrite_configuration(std::move(profile))) {
            stunnel_apply_configuration();
        } else {
            end_connection();
        }
        return;
    }
    if (connection_type == "tcp" || connection_type == "udp") {
        // OpenVPN takes no proxy from its command line for a profile with
        // <connection> blocks: the tunnel would pass the user's proxy by.
        if (proxy_settings::read().http() && profile.has_connection_blocks()) {
            BOOST_LOG_TRIVIAL(error) << "[controller] openvpn configuration refused: its <connection> blocks "
                                     << "would take the tunnel past the proxy that proxy.enabled asks for";
            emit<controller_signal::api_openvpn_configuration_failure>(code::openvpn_configuration_unexpected_fields);
            end_connection();
            return;
        }
        emit<controller_signal::stunnel_connection_not_applicable>();
        if (!store_profile(profile)) {
            end_connection();
            return;
        }
        openvpn_apply_configuration();
        return;
    }
    BOOST_LOG_TRIVIAL(warning) << "[controller] unknown connection type: " << orvi::logging::escaped(connection_type);
}

bool controller::stunnel_rewrite_configuration(openvpn_profile profile)
{
    const auto remote = find_stunnel_remote(profile);
    if (!remote) {
        emit<controller_signal::api_openvpn_configuration_failure>(code::openvpn_configuration_invalid_for_stunnel);
        return false;
    }
    const auto host = setting(configuration::stunnel_host);
    const auto port = setting(configuration::stunnel_port);
    // Both values go into the OpenVPN configuration and stunnel's file.
    if (!is_host(host) || !is_port(port)) {
        BOOST_LOG_TRIVIAL(error) << "[controller] stunnel.host or stunnel.port is not a host and port: "
                                 << "stunnel not started";
        emit<controller_signal::stunnel_connection_failure>(code::stunnel_error);
        return false;
    }
    point_stunnel_remote(profile, host, port);
    if (!store_profile(profile)) {
        return false;
    }
    if (!store_stunnel_configuration(host, port, remote->host, remote->port)) {
        emit<controller_signal::stunnel_connection_failure>(code::stunnel_error);
        return false;
    }
    return true;
}

bool controller::store_stunnel_configuration(const std::string& host, const std::string& port,
                                             const std::string& remote_host, const std::string& remote_port)
{
    const auto proxy = proxy_settings::read();
    if (proxy.on() && (!is_host(proxy.host) || !is_port(proxy.port))) {
        BOOST_LOG_TRIVIAL(error) << "[controller] proxy.host or proxy.port is not a host and port: "
                                 << "stunnel configuration not stored";
        return false;
    }
    if (proxy.basic() && (orvi::logging::has_unsafe_character(proxy.username) ||
                          orvi::logging::has_unsafe_character(proxy.password))) {
        BOOST_LOG_TRIVIAL(error) << "[controller] proxy credentials hold a control character: "
                                 << "stunnel configuration not stored";
        return false;
    }
    // It holds the proxy password: created private like the other secret files.
    const auto path = stunnel_configuration_path();
    store_generated_file(path, stunnel_configuration_text(host, port, remote_host, remote_port, proxy),
                         "stunnel configuration", "no valid location found to store the stunnel configuration");
    // Without a data directory stunnel's start finds no path and goes no
    // further, as for the other files; a file that could not be written
    // fails the step.
    boost::system::error_code error;
    return path.empty() || boost::filesystem::exists(path, error);
}

// Child processes

void controller::openvpn_apply_configuration()
{
    const auto path = openvpn_configuration_path();
    if (path.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[controller] no valid OpenVPN configuration found, stop applying";
        return;
    }
    std::vector<std::string> arguments{"--config", path.string()};

    const auto connection_type = setting(configuration::connection_type);
    const auto proxy = proxy_settings::read();
    if (proxy.http() && connection_type != "stunnel") {
        if (!is_host(proxy.host) || !is_port(proxy.port)) {
            BOOST_LOG_TRIVIAL(error) << "[controller] proxy.host or proxy.port is not a host and port: "
                                     << "OpenVPN not started";
            emit<controller_signal::openvpn_connection_failure>(code::openvpn_options_error);
            end_connection();
            return;
        }
        arguments.insert(arguments.end(), {"--http-proxy", proxy.host, proxy.port});
        if (proxy.basic()) {
            if (orvi::logging::has_unsafe_character(proxy.username) ||
                orvi::logging::has_unsafe_character(proxy.password)) {
                BOOST_LOG_TRIVIAL(error) << "[controller] proxy credentials hold a control character: "
                                         << "OpenVPN not started";
                emit<controller_signal::openvpn_connection_failure>(code::openvpn_options_error);
                end_connection();
                return;
            }
            store_basic_auth_credentials(proxy.username, proxy.password);
            arguments.insert(arguments.end(), {basic_auth_credentials_path().string(), "basic"});
        }
    }
    const auto dev_node = setting(configuration::openvpn_dev_node);
    if (!dev_node.empty()) {
        if (orvi::logging::has_unsafe_character(dev_node)) {
            BOOST_LOG_TRIVIAL(error) << "[controller] openvpn.dev-node holds a control character: "
                                     << "OpenVPN not started";
            emit<controller_signal::openvpn_connection_failure>(code::openvpn_options_error);
            end_connection();
            return;
        }
        BOOST_LOG_TRIVIAL(debug) << "[controller] instructing openvpn to use dev-node '" << dev_node << "'";
        arguments.insert(arguments.end(), {"--dev-node", dev_node});
    }

    // The new monitor is subscribed before the old one goes, and started
    // after, so that its pending signal is handled.
    auto monitor = std::make_unique<orvi::process::openvpn::monitor>(arguments);
    using signal = orvi::process::openvpn::monitor_signal;
    subscribe<signal::process_active>(*monitor, [this] { openvpn_process_active(); });
    subscribe<signal::pending>(*monitor, [this] {
        BOOST_LOG_TRIVIAL(debug) << "[controller] openvpn connection pending...";
        emit<controller_signal::openvpn_connection_pending>();
    });
    subscribe<signal::connection_active>(*monitor, [this] { openvpn_connection_active(); });
    subscribe<signal::failure>(*monitor, [this](code value) { openvpn_failure(value); });
    openvpn_monitor_ = std::move(monitor);
    openvpn_monitor_->start();
}

void controller::stunnel_apply_configuration()
{
    const auto path = stunnel_configuration_path();
    if (path.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[controller] no stunnel configuration found";
        return;
    }
    auto monitor = std::make_unique<orvi::process::stunnel::monitor>(std::vector<std::string>{path.string()});
    using signal = orvi::process::stunnel::monitor_signal;
    subscribe<signal::pending>(*monitor, [this] {
        BOOST_LOG_TRIVIAL(debug) << "[controller] stunnel connection pending...";
        emit<controller_signal::stunnel_connection_pending>();
    });
    subscribe<signal::active>(*monitor, [this] { stunnel_active(); });
    subscribe<signal::failure>(*monitor, [this](code value) { stunnel_failure(value); });
    stunnel_monitor_ = std::move(monitor);
    stunnel_monitor_->start();
}

// Completion

void controller::stunnel_active()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] stunnel connection active";
    discard_stunnel_configuration();
    emit<controller_signal::stunnel_connection_active>();
    openvpn_apply_configuration();
}

void controller::stunnel_failure(code value)
{
    discard_stunnel_configuration();
    emit<controller_signal::stunnel_connection_failure>(value);
    end_connection();
}

void controller::openvpn_process_active()
{
    BOOST_LOG_TRIVIAL(debug) << "[controller] openvpn process active...";
    if (api_v2_client_) {
        try {
            BOOST_LOG_TRIVIAL(debug) << "[controller] connecting to OpenVPN's management interface...";
            management_login();
            BOOST_LOG_TRIVIAL(debug) << "[controller] connected to OpenVPN's management interface";
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] cannot connect to OpenVPN's management interface: "
                                     << orvi::logging::escaped(e.what());
            emit<controller_signal::openvpn_connection_failure>(code::openvpn_management_unreachable);
            end_connection();
        }
        // OpenVPN has read its password file once its port is open.
        discard_management_credentials();
    }
    discard_openvpn_configuration();
    // The proxy credentials file is read when OpenVPN reaches the proxy:
    // it goes once the connection is active, or at the disconnect.
}

bool controller::management_login()
{
    const auto port = std::to_string(management_port_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(management_wait_ms);
    if (!wait_for_port("localhost", port, deadline)) {
        throw std::runtime_error("nothing accepts connections on localhost port " + port + " after " +
                                 std::to_string(management_wait_ms) + " ms");
    }
    management_client_ = std::make_unique<orvi::connection::tcp::sync::client>("localhost", port);
    if (!management_client_->is_open()) {
        throw std::runtime_error("connection to localhost port " + port + " failed");
    }
    if (!management_client_->write_line(management_password_)) {
        throw std::runtime_error("the password could not be sent");
    }
    return true;
}

void controller::openvpn_connection_active()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] openvpn connection active";
    discard_basic_auth_credentials();
    emit<controller_signal::openvpn_connection_active>();
    route_lan();
}

void controller::openvpn_failure(code value)
{
    if (termination_requested_) {
        termination_requested_ = false;
        return;
    }
    emit<controller_signal::openvpn_connection_failure>(value);
    end_connection();
}

namespace {

// True when the route could not be added, also when ROUTE could not run.
bool add_failed(orvi::route::manager& routes, const orvi::route::route_record& route)
{
    try {
        return routes.add(route);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[controller] route could not be added: " << orvi::logging::escaped(e.what());
        return true;
    }
}

} // namespace

void controller::route_lan()
{
    if (!agent_.lan_route) {
        emit<controller_signal::route_lan_not_applicable>();
        route_subnets();
        return;
    }
    auto previous = std::move(routes_);
    routes_ = std::make_unique<orvi::route::manager>();
    previous.reset();
    BOOST_LOG_TRIVIAL(info) << "[controller] route lan pending...";
    if (add_failed(*routes_, *agent_.lan_route)) {
        BOOST_LOG_TRIVIAL(error) << "[controller] route lan error";
        emit<controller_signal::route_lan_failure>();
        end_connection();
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] route lan success";
    emit<controller_signal::route_lan_success>();
    route_subnets();
}

void controller::route_subnets()
{
    if (!agent_.subnet_routes) {
        emit<controller_signal::route_subnets_not_applicable>();
        agent_connected();
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] route subnets pending...";
    if (!agent_.subnet_routes->empty() && !routes_) {
        routes_ = std::make_unique<orvi::route::manager>();
    }
    std::size_t failures = 0;
    for (const auto& route : *agent_.subnet_routes) {
        if (add_failed(*routes_, route)) {
            ++failures;
        }
    }
    if (failures > 0) {
        BOOST_LOG_TRIVIAL(error) << "[controller] route subnets error";
        emit<controller_signal::route_subnets_failure>();
        end_connection();
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] route subnets success";
    emit<controller_signal::route_subnets_success>();
    agent_connected();
}

void controller::agent_connected()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] connected to agent";
    emit<controller_signal::connected>();
}

// Disconnect

void controller::do_disconnect()
{
    if (velmo::status::status::instance().is_idle()) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] cannot disconnect from agent: not connected";
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] disconnecting from agent...";
    // Whatever the ended connection's clients and monitors still post is dropped.
    ++generation_;

    discard_openvpn_configuration();
    discard_basic_auth_credentials();
    discard_management_credentials();
    // Also taken down before stunnel reported back, or after the proxy
    // settings changed: no secret file stays behind.
    discard_stunnel_configuration();
    {
        boost::system::error_code error;
        const auto basic_auth = basic_auth_credentials_path();
        if (!basic_auth.empty() && boost::filesystem::exists(basic_auth, error)) {
            boost::filesystem::remove(basic_auth, error);
        }
    }

    if (tovra_client_) {
        tovra_client_->stop();
        tovra_client_.reset();
    }
    if (api_v2_client_) {
        api_v2_client_->stop();
        api_v2_client_.reset();
    }
    if (routes_) {
        BOOST_LOG_TRIVIAL(info) << "[controller] routes removing...";
        try {
            routes_.reset();
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] routes could not be removed: " << orvi::logging::escaped(e.what());
        }
        BOOST_LOG_TRIVIAL(info) << "[controller] routes removed";
    }
    agent_ = agent_information();

    if (management_client_) {
        termination_requested_ = true;
        BOOST_LOG_TRIVIAL(info) << "[controller] sending `signal SIGTERM` to OpenVPN's management interface...";
        try {
            management_client_->write_line("signal SIGTERM");
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] cannot communicate with OpenVPN's management interface: "
                                     << orvi::logging::escaped(e.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        management_client_.reset();
    }
    if (openvpn_monitor_) {
        BOOST_LOG_TRIVIAL(info) << "[controller] openvpn connection closing...";
        openvpn_monitor_.reset();
        BOOST_LOG_TRIVIAL(info) << "[controller] openvpn connection closed";
    }
    if (stunnel_monitor_) {
        BOOST_LOG_TRIVIAL(info) << "[controller] stunnel connection closing...";
        stunnel_monitor_.reset();
        BOOST_LOG_TRIVIAL(info) << "[controller] stunnel connection closed";
    }
    agent_disconnected();
}

void controller::agent_disconnected()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] disconnected from agent";
    emit<controller_signal::disconnected>();
}

} // namespace velmo::controller
