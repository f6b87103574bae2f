#pragma once

#include <optional>
#include <string>

namespace orvi::auxiliary::ssl {

// Why OpenSSL configuration text could reach another file when it is
// parsed (NCONF_load_bio), or make a later step load one: a directive
// (".include", ".pragma", any line that starts with '.'), a '$' anywhere
// (a variable's value: "$ENV::NAME", "${section::name}"), a setting of
// another section ("section::name = value"), a line continued on the next
// (ending in '\', which can join a directive), a control character, or
// "openssl_conf" (where loading modules, engines and providers from files
// starts). Only blank lines, comments, section headers and plain settings
// are left; what else is malformed OpenSSL refuses itself. The fault names
// the line: "line N: ...". Nothing when the text is free of them.
std::optional<std::string> openssl_configuration_fault(const std::string& text);

} // namespace orvi::auxiliary::ssl
