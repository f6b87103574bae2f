#pragma once

#include <optional>
#include <string>

namespace orvi::auxiliary::ssl {

// Why OpenSSL configuration text is not of the small form that OpenSSL's
// parser (NCONF_load_bio) reads exactly as it is written, without reaching
// another file, the environment or a module. Only these lines are taken,
// each ending in LF or CR LF:
//   - a blank line (spaces and tabs);
//   - a comment: '#' first after any blanks;
//   - a section header: "[ name ]", then blanks and a comment at most;
//   - a setting: "name = value", blanks allowed around the '='.
// A name is letters, digits, '_', '.' and '-', starting with a letter, a
// digit or '_' (so neither a directive such as ".include" nor
// "section::name"), and never "openssl_conf", where loading modules,
// engines and providers from files begins, nor the extension
// "proxyCertInfo", whose policy OpenSSL may read from a file. No line holds a '$' (a
// variable), a '\' (an escape, or a line continued on the next) or a
// control character but a tab, and nothing comes before the first line (no
// byte order mark, which OpenSSL drops). The fault names the line:
// "line N: ...". Nothing when the text is of the form.
std::optional<std::string> openssl_configuration_fault(const std::string& text);

} // namespace orvi::auxiliary::ssl
