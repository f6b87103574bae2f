#pragma once

namespace certificate_utility {

// Placeholders of the trust-store actions: they report that nothing is done
// and fail.
bool install_certificate_to_system();
bool uninstall_certificate_from_system();

} // namespace certificate_utility
