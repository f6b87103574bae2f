#!/usr/bin/env bash
# Runs certificate_utility.exe under Wine, in a fresh Wine prefix and a network
# namespace of its own: --version, --generate beside the executable (started
# from another folder), the Firefox override with Windows line breaks and the
# certificate beside the executable (started from another folder), both
# refusing a configuration and certificate that another user owns or everyone
# may change, and the generated certificate served by velmod.exe as a service
# on 127.0.0.1:9250, checked with openssl s_client. Users' folders with names
# outside ASCII.
# Usage: scripts/windows-certificate-utility.sh [folder]   (default build/windows/service)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$top/build/windows/service}")
for f in certificate_utility.exe velmod.exe openssl.cnf; do
  [ -f "$bin/$f" ] || { echo "windows certificate utility: no $bin/$f" >&2; exit 1; }
done

if [ "${VELMOD_UTILITY_NAMESPACE:-}" != inside ]; then
  exec unshare -n env VELMOD_UTILITY_NAMESPACE=inside timeout -k 10 600 "$0" "$bin"
fi
ip link set lo up

label="windows certificate utility"
. "$(dirname "$0")/wine-prefix.sh"
# w <program> <args...>: runs a Wine program, sets out to its output (through a
# file: Wine's own processes inherit it) and rc to its exit code, and prints it.
# wd <folder> <program> <args...>: the same, started in that folder.
rc=0
out=
w() {
  rc=0
  timeout 60 "$wine" "$@" >"$tmp/out" 2>&1 || rc=$?
  out=$(tr -d '\r' <"$tmp/out")
  echo "$out" | sed 's/^/  /'
}
wd() {
  local dir=$1; shift
  pushd "$dir" >/dev/null
  w "$@"
  popd >/dev/null
}

start_prefix

drive=$WINEPREFIX/drive_c
install=$drive/velmod
mkdir -p "$install"
cp "$bin/certificate_utility.exe" "$bin/velmod.exe" "$bin/openssl.cnf" "$install/"

step "resources"
# The manifest (UTF-8 code page) and the version resource of velmod.exe.
for f in certificate_utility.exe velmod.exe; do
  grep -qa '<activeCodePage[^>]*>UTF-8<' "$bin/$f" || fail "$f has no manifest with the UTF-8 code page"
  LC_ALL=C grep -qaP 'F\x00i\x00l\x00e\x00V\x00e\x00r\x00s\x00i\x00o\x00n' "$bin/$f" \
    || fail "$f has no version resource"
done

step "--version"
w "$install/certificate_utility.exe" --version
[ $rc -eq 0 ] || fail "--version exit code $rc"
[ "$out" = $'Welcome to the ORVI VPN Client certificate utility!\n\nVPN Client version 1.4.4' ] || fail "--version output"

step "--generate from another folder"
wd "$drive" 'C:\velmod\certificate_utility.exe' --generate
[ $rc -eq 0 ] || fail "--generate exit code $rc"
grep -qx "Certificate and private key pair generated." <<<"$out" || fail "no success line"
for f in ssl_cert.pem ssl_cert.cer ssl_key.pem; do
  [ -f "$install/$f" ] || fail "no $f beside the executable"
  [ -f "$drive/$f" ] && fail "$f written into the working folder"
done
cert=$install/ssl_cert.pem
openssl verify -purpose sslserver -verify_hostname localhost -CAfile "$cert" "$cert" >/dev/null \
  || fail "certificate does not verify for localhost"
openssl x509 -in "$cert" -noout -ext subjectAltName | grep -q 'DNS:localhost, IP Address:127.0.0.1' \
  || fail "certificate without the subject alternative names"
[ "$(openssl x509 -inform DER -in "$install/ssl_cert.cer" -outform PEM)" = "$(openssl x509 -in "$cert")" ] \
  || fail "ssl_cert.cer is not the DER form of ssl_cert.pem"
[ "$(openssl x509 -in "$cert" -noout -pubkey)" = "$(openssl pkey -in "$install/ssl_key.pem" -pubout)" ] \
  || fail "the key does not belong to the certificate"

step "--install-firefox, --uninstall-firefox"
profiles() { echo "$drive/users/$1/AppData/Roaming/Mozilla/Firefox/Profiles"; }
profile=$(profiles tester)/abcd.default-release
mkdir -p "$profile"
# Lines that end in LF alone, and an older entry: the file is rewritten with Windows line breaks.
printf '# PSM Certificate Override Settings file\nlocalhost:9250\tOID.2.16.840.1.101.3.4.2.1\t00\tU\tA===\n%s\n' \
  $'example.org:443\tOID.2.16.840.1.101.3.4.2.1\tAA\tU\tA===' >"$profile/cert_override.txt"
# Users whose names the ANSI code page cannot hold.
others=("Jürgen" "Дмитрий")
for user in "${others[@]}"; do
  mkdir -p "$(profiles "$user")/efgh.default-release"
done
fingerprint=$(openssl x509 -in "$cert" -noout -fingerprint -sha256 | cut -d= -f2)
entry=$'localhost:9250\tOID.2.16.840.1.101.3.4.2.1\t'"$fingerprint"$'\tU\tA===\r\n'
# Started from another folder that holds a certificate of its own: the one
# beside the executable is installed.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 1 -keyout "$tmp/other_key.pem" \
  -out "$drive/ssl_cert.pem" 2>/dev/null
wd "$drive" 'C:\velmod\certificate_utility.exe' --install-firefox
[ $rc -eq 0 ] || fail "--install-firefox exit code $rc"
grep -q '^Updating ' <<<"$out" || fail "override file not rewritten"
expected=$'# PSM Certificate Override Settings file\r\nexample.org:443\tOID.2.16.840.1.101.3.4.2.1\tAA\tU\tA===\r\n'
expected+=$entry
[ "$(cat "$profile/cert_override.txt"; echo x)" = "${expected}x" ] || {
  fail "override file after installing"
  od -c "$profile/cert_override.txt" | head -20
}
header=$'# PSM Certificate Override Settings file\r\n# This is a generated file!  Do not edit.\r\n'
for user in "${others[@]}"; do
  file='C:\Users\'"$user"'\AppData\Roaming\Mozilla\Firefox\Profiles\efgh.default-release\cert_override.txt'
  grep -qxF "Patching \"$file\"..." <<<"$out" || fail "no Patching line naming $user's file"
  [ "$(cat "$(profiles "$user")/efgh.default-release/cert_override.txt"; echo x)" = "${header}${entry}x" ] \
    || fail "override file of $user after installing"
done
wd "$drive" 'C:\velmod\certificate_utility.exe' --uninstall-firefox
[ $rc -eq 0 ] || fail "--uninstall-firefox exit code $rc"
grep -q 'localhost:9250' "$profile/cert_override.txt" && fail "entry left after uninstalling"
for user in "${others[@]}"; do
  [ -e "$(profiles "$user")/efgh.default-release/cert_override.txt" ] && fail "$user's file left after uninstalling"
done

step "--generate and --install-firefox refuse a file that another user owns, or everyone may change"
for kind in owned writable; do
  for f in openssl.cnf ssl_cert.pem; do
    if [ $kind = owned ]; then chown nobody "$install/$f"; else chmod 0666 "$install/$f"; fi
  done
  wd "$drive" 'C:\velmod\certificate_utility.exe' --generate
  [ $rc -ne 0 ] || fail "--generate took a configuration $kind by others"
  grep -q "the file is not a file that only administrators can change" <<<"$out" || fail "--generate: no reason ($kind)"
  wd "$drive" 'C:\velmod\certificate_utility.exe' --install-firefox
  [ $rc -ne 0 ] || fail "--install-firefox took a certificate $kind by others"
  grep -qF 'Certificate "C:\velmod\ssl_cert.pem" is not a file that only administrators can change' <<<"$out" \
    || fail "--install-firefox: no reason ($kind)"
  chown root "$install/openssl.cnf" "$install/ssl_cert.pem"
  chmod 0644 "$install/openssl.cnf" "$install/ssl_cert.pem"
done

step "velmod.exe serves the generated certificate"
w sc create "$service" binpath= 'C:\velmod\velmod.exe'
w net start "$service"
handshake() {
  openssl s_client -connect 127.0.0.1:9250 -servername localhost -CAfile "$cert" -verify_return_error \
    -verify_hostname localhost </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256
}
if until_ok 30 handshake; then
  [ "$(handshake)" = "$(openssl x509 -noout -fingerprint -sha256 -in "$cert")" ] \
    || fail "another certificate on 127.0.0.1:9250"
else
  fail "no TLS with the generated certificate on 127.0.0.1:9250"
fi
w sc stop "$service"
stopped() { w sc query "$service" >/dev/null; grep -q STOPPED <<<"$out"; }
until_ok 30 stopped || fail "service not STOPPED"
w sc delete "$service"

finish
