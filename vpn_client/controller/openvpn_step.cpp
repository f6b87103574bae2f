// OpenVPN started with its command line, logged in to (API v2), and its
// connection followed until it is up or fails.
#include <exception>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/logging/outside_input.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/controller/generated_files.hpp"
#include "vpn_client/controller/openvpn_arguments.hpp"

namespace velmo::controller {

void controller::openvpn_apply_configuration()
{
    // The child is ours whoever asked for the connection.
    orvi::logging::own_state own;
    const auto path = openvpn_configuration_path();
    if (path.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[controller] no valid OpenVPN configuration found, stop applying";
        return;
    }
    const auto settings = openvpn_settings::read(path.string());
    auto arguments = openvpn_arguments(settings);
    if (const auto* fault = std::get_if<openvpn_argument_fault>(&arguments)) {
        BOOST_LOG_TRIVIAL(error) << "[controller] " << fault->reason << ": OpenVPN not started";
        emit<controller_signal::openvpn_connection_failure>(velmo::status::code::openvpn_options_error);
        end_connection();
        return;
    }
    if (settings.uses_proxy_credentials()) {
        store_basic_auth_credentials(settings.proxy.username, settings.proxy.password);
    }
    if (!settings.dev_node.empty()) {
        BOOST_LOG_TRIVIAL(debug) << "[controller] instructing openvpn to use dev-node '" << settings.dev_node << "'";
    }

    // The new monitor is subscribed before the old one goes, and started
    // after, so that its pending signal is handled.
    auto monitor =
        std::make_unique<orvi::process::openvpn::monitor>(std::get<std::vector<std::string>>(std::move(arguments)));
    using signal = orvi::process::openvpn::monitor_signal;
    subscribe<signal::process_active>(*monitor, [this] { openvpn_process_active(); });
    subscribe_pending<signal::pending, controller_signal::openvpn_connection_pending>(
        *monitor, "[controller] openvpn connection pending...");
    subscribe<signal::connection_active>(*monitor, [this] { openvpn_connection_active(); });
    subscribe<signal::failure>(*monitor, [this](velmo::status::code value) { openvpn_failure(value); });
    openvpn_monitor_ = std::move(monitor);
    openvpn_monitor_->start();
}

void controller::openvpn_process_active()
{
    BOOST_LOG_TRIVIAL(debug) << "[controller] openvpn process active...";
    if (api_v2_client_) {
        try {
            BOOST_LOG_TRIVIAL(debug) << "[controller] connecting to OpenVPN's management interface...";
            management_.log_in(std::to_string(management_port_), management_password_);
            BOOST_LOG_TRIVIAL(debug) << "[controller] connected to OpenVPN's management interface";
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "[controller] cannot connect to OpenVPN's management interface: "
                                     << orvi::logging::escaped(e.what());
            emit<controller_signal::openvpn_connection_failure>(velmo::status::code::openvpn_management_unreachable);
            end_connection();
        }
        // OpenVPN has read its password file once its port is open.
        discard_management_credentials();
    }
    discard_openvpn_configuration();
    // The proxy credentials file is read when OpenVPN reaches the proxy:
    // it goes once the connection is active, or at the disconnect.
}

void controller::openvpn_connection_active()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] openvpn connection active";
    discard_basic_auth_credentials();
    emit<controller_signal::openvpn_connection_active>();
    route_lan();
}

void controller::openvpn_failure(velmo::status::code value)
{
    if (termination_requested_) {
        termination_requested_ = false;
        return;
    }
    emit<controller_signal::openvpn_connection_failure>(value);
    end_connection();
}

} // namespace velmo::controller
