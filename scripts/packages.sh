#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Usage: scripts/packages.sh [run|build|test]
#   run    what building and running velmod needs
#   build  and what building the tests, the fuzz targets and the Windows
#          programs needs (with a source entry for the Windows libraries)
#   test   and the peers and browsers that the tests run
set -euo pipefail
mode=${1:-run}
want=(cmake ninja-build clang lld g++ make pkg-config ccache libssl-dev openssl ca-certificates)
# Boost's headers and the compiled libraries that are linked (not the -all
# package, which brings MPI, Python and ICU along).
want+=(libboost1.74-dev libboost-log1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev
       libboost-date-time1.74-dev libboost-regex1.74-dev libboost-program-options1.74-dev
       libboost-system1.74-dev libboost-atomic1.74-dev libboost-chrono1.74-dev)
want+=(iproute2)  # ROUTE beside velmod changes routes with ip
want+=(fonts-materialdesignicons-webfont)  # web UI: icon font, copied beside velmod by the build
want+=(fonts-roboto-fontface)  # web UI: text fonts
want+=(libjs-vue)  # web UI: script library
want+=(openvpn)  # run by the OpenVPN/openvpn launcher beside velmod
want+=(stunnel4)  # run by the stunnel/tstunnel launcher beside velmod
if [ "$mode" = build ] || [ "$mode" = test ]; then
  want+=(googletest libgtest-dev libgmock-dev libclang-rt-14-dev)
  # scripts/windows-deps.sh: the cross compiler and what builds Debian's sources
  want+=(g++-mingw-w64-x86-64-posix bison dpkg-dev xz-utils perl)
fi
if [ "$mode" = test ]; then
  want+=(tinyproxy faketime socat util-linux procps wine64)
  want+=(firefox-esr)  # the certificate override checked in a real browser
  want+=(chromium)  # web UI check in a headless browser
  want+=(nodejs)  # runs the browser check (playwright-core from the npm registry)
  # npm, unless the machine's Node.js brings its own (which conflicts with Debian's)
  command -v npm >/dev/null || want+=(npm)
  want+=(libnss3-tools)  # certutil: the browser suite's Chromium trusts the test CA
  want+=(curl)  # local server tests: a real HTTPS client
  want+=(strace)  # local server tests: what velmod asks the kernel of its sockets
  want+=(wrk)  # scripts/bench-local-server.sh: HTTP load
  want+=(nginx-light)  # scripts/bench-local-server.sh: the server to compare with
fi

# A source entry beside every binary entry of Debian's: scripts/windows-deps.sh
# builds the Windows libraries from Debian's own sources. Made before the
# update, so one update serves both.
deb_src() {
  local list=/etc/apt/sources.list.d/velmod-deb-src.sources f
  [ -f "$list" ] && return 1
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*deb-src' "$f" && return 1
  done
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ] && grep -q '^URIs:.*debian' "$f"; then
      sed -n 's/^Types: deb$/Types: deb-src/;p' "$f" >"$list"
      return 0
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list &&
     ! grep -q '^deb-src ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/velmod-deb-src.list
    return 0
  fi
  return 1
}

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
update=0
if [ "$mode" != run ] && [ "$(id -u)" -eq 0 ] && deb_src; then
  update=1
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "installing ${missing[*]} needs root" >&2
    exit 1
  fi
  update=1
fi
# Another install on the machine (a second run, the unattended upgrades) is
# waited for, not failed on: dpkg's lock by apt itself, the package lists'
# lock (which apt-get update does not wait for) here.
lock=(-o DPkg::Lock::Timeout=900)
apt_update() {
  local i out
  for i in $(seq 180); do
    out=$(apt-get "${lock[@]}" update -q 2>&1) && { echo "$out"; return 0; }
    echo "$out"
    grep -q 'Could not get lock' <<<"$out" || return 1
    sleep 5
  done
  return 1
}
[ $update -eq 0 ] || apt_update
[ ${#missing[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -q "${missing[@]}"
