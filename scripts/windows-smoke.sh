#!/usr/bin/env bash
# Runs velmod.exe as a Windows service under Wine, in a fresh Wine prefix and a
# network namespace of its own (the service listens on the fixed port 9250):
# install, start, TLS on 127.0.0.1:9250, a PATCH naming a certificate that
# another user owns or everyone may change (refused, not stored), log file and
# configuration under ProgramData, stop, delete; and the console line of a
# start outside the service control manager.
# Before that, the checks of the platform layer's Windows side run in the same
# Wine prefix (velmod_windows_checks.exe).
# Usage: scripts/windows-smoke.sh [velmod.exe [velmod_windows_checks.exe]]
#   (default build/windows/service/velmod.exe, build/windows/tests/windows/velmod_windows_checks.exe)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$top/build/windows/service/velmod.exe}")
checks=$(realpath "${2:-$top/build/windows/tests/windows/velmod_windows_checks.exe}")
[ -f "$exe" ] || { echo "windows smoke: no $exe" >&2; exit 1; }
[ -f "$checks" ] || { echo "windows smoke: no $checks" >&2; exit 1; }

if [ "${VELMOD_SMOKE_NAMESPACE:-}" != inside ]; then
  exec unshare -n env VELMOD_SMOKE_NAMESPACE=inside timeout -k 10 600 "$0" "$exe" "$checks"
fi
ip link set lo up

label="windows smoke"
. "$(dirname "$0")/wine-prefix.sh"
# w <program> <args...>: runs a Wine program and prints its output. The output
# goes through a file: Wine's own processes inherit it and outlive the program.
w() {
  timeout 60 "$wine" "$@" >"$tmp/out" 2>&1 || true
  tr -d '\r' <"$tmp/out"
}

step "resources"
x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$tmp/rsrc"
grep -q 'level="asInvoker"' "$tmp/rsrc" || fail "manifest without asInvoker"
for os in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
          4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
          8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do # Vista, 7, 8, 8.1, 10
  grep -q "supportedOS Id=\"{$os}\"" "$tmp/rsrc" || fail "manifest without supported OS $os"
done
# Fixed file information: signature, structure version, file version 1.4.4.0, product version 0.
od -An -tx1 -v "$tmp/rsrc" | tr -d ' \n' | grep -q 'bd04effe0000010004000100000004000000000000000000' \
  || fail "version resource without file version 1.4.4"
strings -el "$tmp/rsrc" | tr '\n' ' ' | grep -q 'FileVersion 1\.4\.4 ' || fail "no FileVersion string 1.4.4"
strings -el "$tmp/rsrc" | grep -qE 'ProductVersion|CompanyName|ProductName' && fail "version resource holds more than the file version"
grep -q '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' "$tmp/rsrc" \
  || fail "manifest without the UTF-8 code page"
# The message table: one entry, event 0, "%1: %2".
strings -el "$tmp/rsrc" | grep -qx '%1: %2' || fail "no message table with the event text"

step "OpenSSL folders"
# OpenSSL reads files below its folders on its own; a POSIX path such as /x is
# a folder of the current drive on Windows, which any user may create. The
# folders show in the file names compiled in: the modules' folder (engines
# are not built) and the default certificate file below OPENSSLDIR.
dirs=$(strings -n 6 "$exe" | grep -E '(/engines-3|/ossl-modules|/cert\.pem|/ct_log_list\.cnf)$' | sort -u || true)
echo "$dirs" | sed 's/^/  /'
for name in ossl-modules cert.pem; do
  grep -q "/$name\$" <<<"$dirs" || fail "no OpenSSL folder for $name found in the executable"
done
grep -vE '^[A-Za-z]:/Program Files/' <<<"$dirs" | grep -q . && fail "an OpenSSL folder outside Program Files"

start_prefix

drive=$WINEPREFIX/drive_c
install=$drive/velmod
# Wine 8 starts services with ProgramData (and ALLUSERSPROFILE) set to
# C:\users\Public, where Windows has C:\ProgramData.
data="$drive/users/Public/ORVI/VPN Client"
mkdir -p "$install" "$data"
cp "$exe" "$install/velmod.exe"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$install/ssl_key.pem" -out "$install/ssl_cert.pem" >/dev/null 2>&1
printf '{\n    "log": {\n        "severity_level": "info"\n    }\n}\n' >"$data/configuration.json"
# Wine reports rights from the mode bits: velmod takes as its own only what
# no one else may open.
chmod 0700 "$(dirname "$data")" "$data"
chmod 0600 "$data/configuration.json"

step "platform checks"
# Roots for the trust-store checks: one trusted, one whose own key usage is
# client authentication only, one that Windows restricts to it, one that it
# distrusts, and one that is not in the store; a leaf under each.
certs=$tmp/certs
mkdir -p "$certs"
make_ca() { # make_ca <name> [extension]
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=velmod check $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign ${2:+-addext "$2"} \
    -keyout "$certs/$1_key.pem" -out "$certs/$1.pem" >/dev/null 2>&1
}
make_leaf() { # make_leaf <name> <ca>
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$1.example" -keyout "$certs/$1_key.pem" \
    -out "$certs/$1.csr" >/dev/null 2>&1
  openssl x509 -req -in "$certs/$1.csr" -CA "$certs/$2.pem" -CAkey "$certs/$2_key.pem" -CAcreateserial \
    -days 2 -sha256 -out "$certs/$1.pem" >/dev/null 2>&1
}
make_ca good_ca
make_ca client_ca extendedKeyUsage=clientAuth
make_ca restricted_ca
make_ca disallowed_ca
make_ca unknown_ca
for name in good client restricted disallowed unknown; do make_leaf "${name}_leaf" "${name}_ca"; done
cp "$checks" "$tmp/velmod_windows_checks.exe"
out=$(w "$tmp/velmod_windows_checks.exe" "Z:${certs//\//\\}") # Wine's drive Z: is the root folder
echo "$out" | sed 's/^/  /'
grep -qx "windows checks: 0 failure(s)" <<<"$out" || fail "platform checks"

step "console start"
out=$(w "$install/velmod.exe")
echo "$out" | sed 's/^/  /'
# ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
grep -qx "$service failed to run w/err 0x00000427" <<<"$out" || fail "no 'failed to run' line with 0x00000427"

step "sc create, net start"
installed() { w sc query "$service" | grep -q "SERVICE_NAME: $service"; }
# Seen once on a loaded machine: sc create in a new prefix installed nothing
# and printed nothing. Tried again, for a bounded time.
create() {
  w sc create "$service" binpath= 'C:\velmod\velmod.exe' | sed 's/^/  /'
  installed
}
until_ok 90 create || fail "sc create"
out=$(w net start "$service")
echo "$out" | sed 's/^/  /'

step "TLS on 127.0.0.1:9250"
handshake() {
  openssl s_client -connect 127.0.0.1:9250 -servername localhost -CAfile "$install/ssl_cert.pem" \
    -verify_return_error </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256
}
if until_ok 30 handshake; then
  [ "$(handshake)" = "$(openssl x509 -noout -fingerprint -sha256 -in "$install/ssl_cert.pem")" ] \
    || fail "another certificate on 127.0.0.1:9250"
else
  fail "no TLS on 127.0.0.1:9250"
fi
out=$(w sc query "$service")
echo "$out" | sed 's/^/  /'
grep -q RUNNING <<<"$out" || fail "not RUNNING"

step "a certificate that another user owns, or everyone may change, is refused"
# Named by any local program: taken only where administrators alone can change it.
for kind in owned writable; do
  cp "$install/ssl_cert.pem" "$install/$kind.pem"
  if [ $kind = owned ]; then chown nobody "$install/$kind.pem"; else chmod 0666 "$install/$kind.pem"; fi
  out=$(curl -sk -X PATCH -H 'Content-Type: application/x-www-form-urlencoded' -H 'Accept: text/plain' \
    -w '|%{http_code}' --data-binary '{"rest":{"ssl":{"certificate":"C:\\velmod\\'$kind'.pem"}}}' \
    https://127.0.0.1:9250/configuration)
  echo "  $kind: $out"
  [ "$out" = $'rest.ssl.certificate, rest.ssl.private_key: not an administrator\'s certificate and key that belong together (files that only administrators can change, in folders that only they can change)\n|400' ] \
    || fail "a certificate $kind by others not refused"
  # The reason is the log's alone.
  cat "$data"/Logs/VPN_Client_*.log 2>/dev/null | grep -F "$kind.pem" | grep -qF "not a file that only administrators can change" \
    || fail "a certificate $kind by others: no reason in the log"
  grep -q "$kind.pem" "$data/configuration.json" && fail "a refused certificate ($kind) stored"
  rm -f "$install/$kind.pem"
done

step "controls"
out=$(w "$tmp/velmod_windows_checks.exe" --controls "$service")
echo "$out" | sed 's/^/  /'
grep -qx "windows checks: 0 failure(s)" <<<"$out" || fail "service controls"

step "event source"
out=$(w reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\'"$service" /v EventMessageFile)
echo "$out" | sed 's/^/  /'
grep -qiF 'C:\velmod\velmod.exe' <<<"$out" || fail "event source without velmod.exe as its message file"

logs="$data/Logs"
log_has() { cat "$logs"/VPN_Client_*.log 2>/dev/null | grep -qF -- "$1"; }
until_ok 10 log_has "[logger] severity level set to: info" || fail "log file without the configured level"
ls "$logs" | grep -qE '^VPN_Client_[0-9]{4}-[0-9]{2}-[0-9]{2}\.[0-9]+\.log$' || fail "no log file named VPN_Client_<date>.<n>.log"
log_has "[server_https] starting..." && fail "debug line written at level info"

step "sc stop"
out=$(w sc stop "$service")
echo "$out" | sed 's/^/  /'
# The stop runs after the answer, which shows it pending with a wait hint.
grep -q STOP_PENDING <<<"$out" || fail "sc stop does not answer STOP_PENDING"
grep -q 'WAIT_HINT *: 0x1388' <<<"$out" || fail "STOP_PENDING without the wait hint of 5000 ms"
stopped() { w sc query "$service" | grep -q STOPPED; }
until_ok 30 stopped || fail "not STOPPED"
log_has "[daemon] [velmod] received SIGTERM. Stopping..." || fail "no 'received SIGTERM' line"
log_has "[daemon] [velmod] stopped" || fail "no 'stopped' line"
grep -q '"info"' "$data/configuration.json" 2>/dev/null || fail "configuration.json lost"
echo "  log:"; cat "$logs"/VPN_Client_*.log 2>/dev/null | sed 's/^/    /' || true

step "sc delete"
w sc delete "$service" | sed 's/^/  /'
installed && fail "sc delete"

finish
