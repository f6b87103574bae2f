/*
 * Each trust-store action writes one line to standard error and returns false, which run_action in
 * the utility reports as that action's failure line and exit code 1.
 */
#include "certificate_utility/system_trust_store.hpp"

#include <iostream>

#include "vpn_client/configuration/configuration.hpp"

namespace certificate_utility {

using velmo::configuration::configuration;

bool install_certificate_to_system()
{
    configuration::instance().get(configuration::rest_ssl_certificate);
    std::cerr << "Certificate installation has not yet been implemented on Windows." << std::endl;
    return false;
}

bool uninstall_certificate_from_system()
{
    std::cerr << "Uninstalling certificate from the operating system's trust store is not yet implemented."
              << std::endl;
    return false;
}

} // namespace certificate_utility
