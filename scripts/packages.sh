#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Usage: scripts/packages.sh [run|test]
set -euo pipefail
want=(cmake clang lld g++ make pkg-config ccache libboost1.74-all-dev libssl-dev openssl ca-certificates)
want+=(iproute2)  # ROUTE beside velmod changes routes with ip
want+=(fonts-materialdesignicons-webfont)  # web UI: icon font, copied beside velmod by the build
want+=(fonts-roboto-fontface)  # web UI: text fonts
want+=(libjs-vue)  # web UI: script library
want+=(openvpn)  # run by the OpenVPN/openvpn launcher beside velmod
want+=(stunnel4)  # run by the stunnel/tstunnel launcher beside velmod
if [ "${1:-run}" = test ]; then
  want+=(googletest libgtest-dev libgmock-dev libclang-rt-14-dev tinyproxy openvpn stunnel4
         faketime socat iproute2 util-linux procps g++-mingw-w64-x86-64-posix
         bison dpkg-dev xz-utils perl wine64)
  want+=(firefox-esr)  # the certificate override checked in a real browser
  want+=(chromium)  # web UI check in a headless browser
  want+=(nodejs)  # runs the browser check (playwright-core from the npm registry)
  want+=(libnss3-tools)  # certutil: the browser suite's Chromium trusts the test CA
  want+=(curl)  # local server tests: a real HTTPS client
  want+=(wrk)  # scripts/bench-local-server.sh: HTTP load
  want+=(nginx-light)  # scripts/bench-local-server.sh: the server to compare with
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "installing ${missing[*]} needs root" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
