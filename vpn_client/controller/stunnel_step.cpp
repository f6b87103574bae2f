// The stunnel mode: the profile pointed at stunnel, stunnel's file written
// and stunnel started before OpenVPN.
#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/outside_input.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/controller/generated_files.hpp"
#include "vpn_client/controller/profile.hpp"
#include "vpn_client/controller/proxy_check.hpp"

namespace velmo::controller {

namespace {

// False (with an error line) when the file was not written.
bool store_stunnel_configuration(const std::string& host, const std::string& port, const std::string& remote_host,
                                 const std::string& remote_port)
{
    const auto proxy = proxy_settings::read();
    if (const auto fault = proxy_fault(proxy)) {
        BOOST_LOG_TRIVIAL(error) << "[controller] " << *fault << ": stunnel configuration not stored";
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

} // namespace

bool controller::stunnel_rewrite_configuration(openvpn_profile profile)
{
    const auto remote = find_stunnel_remote(profile);
    if (!remote) {
        emit<controller_signal::api_openvpn_configuration_failure>(
            velmo::status::code::openvpn_configuration_invalid_for_stunnel);
        return false;
    }
    // OpenVPN falls over to the next remote when one fails: past stunnel
    // and past the proxy that stunnel carries.
    if (const auto fault = stunnel_bypass(profile)) {
        refuse_profile(*fault);
        return false;
    }
    using velmo::configuration::configuration;
    const auto host = configuration::instance().get(configuration::stunnel_host);
    const auto port = configuration::instance().get(configuration::stunnel_port);
    // Both values go into the OpenVPN configuration and stunnel's file.
    if (!is_host(host) || !is_port(port)) {
        BOOST_LOG_TRIVIAL(error) << "[controller] stunnel.host or stunnel.port is not a host and port: "
                                 << "stunnel not started";
        emit<controller_signal::stunnel_connection_failure>(velmo::status::code::stunnel_error);
        return false;
    }
    for (const auto& name : drop_stunnel_detours(profile)) {
        BOOST_LOG_TRIVIAL(warning) << "[controller] openvpn configuration: '" << name
                                   << "' left out: in the stunnel mode stunnel is the only way to the server";
    }
    point_stunnel_remote(profile, host, port);
    if (!store_profile(profile)) {
        return false;
    }
    if (!store_stunnel_configuration(host, port, remote->host, remote->port)) {
        emit<controller_signal::stunnel_connection_failure>(velmo::status::code::stunnel_error);
        return false;
    }
    return true;
}

void controller::stunnel_apply_configuration()
{
    // The child is ours whoever asked for the connection.
    orvi::logging::own_state own;
    const auto path = stunnel_configuration_path();
    if (path.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[controller] no stunnel configuration found";
        return;
    }
    auto monitor = std::make_unique<orvi::process::stunnel::monitor>(std::vector<std::string>{path.string()});
    using signal = orvi::process::stunnel::monitor_signal;
    subscribe_pending<signal::pending, controller_signal::stunnel_connection_pending>(
        *monitor, "[controller] stunnel connection pending...");
    subscribe<signal::active>(*monitor, [this] { stunnel_active(); });
    subscribe<signal::failure>(*monitor, [this](velmo::status::code value) { stunnel_failure(value); });
    stunnel_monitor_ = std::move(monitor);
    stunnel_monitor_->start();
}

void controller::stunnel_active()
{
    BOOST_LOG_TRIVIAL(info) << "[controller] stunnel connection active";
    discard_stunnel_configuration();
    emit<controller_signal::stunnel_connection_active>();
    openvpn_apply_configuration();
}

void controller::stunnel_failure(velmo::status::code value)
{
    discard_stunnel_configuration();
    emit<controller_signal::stunnel_connection_failure>(value);
    end_connection();
}

} // namespace velmo::controller
