#!/usr/bin/env bash
# Builds the static OpenSSL and Boost libraries for Windows (mingw-w64) from
# Debian's own source packages, once per machine, and prints the folder that
# holds them (include/ and lib/). The result is kept in a cache folder named
# after a hash of this script and of the cross compiler, so a second run reuses it.
# Usage: scripts/windows-deps.sh            (build if needed, print the folder)
# Environment: VELMOD_WINDOWS_CACHE (default /var/cache/velmod-windows), JOBS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache_root=${VELMOD_WINDOWS_CACHE:-/var/cache/velmod-windows}
jobs=${JOBS:-$(nproc)}
cross=x86_64-w64-mingw32
cxx=$cross-g++-posix

key=$( { cat "$here/windows-deps.sh"; $cxx --version | head -n 1; } | sha256sum | cut -c1-16)
out=$cache_root/$key
if [ -f "$out/.complete" ]; then
  echo "$out"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$out/.complete" ]; then # built by another run while we waited
  echo "$out"
  exit 0
fi

log() { echo "windows-deps: $*" >&2; }
work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage/include" "$stage/lib"

# fetch <package>: download and unpack the newest source version that the
# mirrors hold (an index can name a version whose files are gone) into ./<package>.
fetch() {
  local pkg=$1 v
  for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq); do
    if (cd "$work" && apt-get source -qq --download-only "$pkg=$v" >&2 2>"$work/fetch.log"); then
      log "$pkg $v"
      (cd "$work" && dpkg-source -x --no-check "$pkg"_"${v#*:}".dsc "$pkg" >/dev/null)
      return 0
    fi
  done
  cat "$work/fetch.log" >&2
  log "cannot fetch the source of $pkg"
  return 1
}

# The cross compiler, and a source entry beside Debian's binary entries.
"$here/packages.sh" build >&2
# Package lists fetched before the entry existed hold no sources.
[ -n "$(apt-cache showsrc openssl 2>/dev/null)" ] || apt-get update -q >&2
start=$SECONDS

# OpenSSL 3: libssl and libcrypto, static. A service must not read an
# openssl.cnf on its own: the library would load whatever module that file
# names. No automatic configuration, and the folders compiled into the
# library are absolute Windows folders that only administrators can write
# (a POSIX path such as /x is relative to the current drive on Windows, where
# any user may create it). The prefix is only where the headers and libraries
# are installed here.
fetch openssl
ssl_dir="C:/Program Files/Common Files/ORVI/SSL"
ssl_dirs=(OPENSSLDIR="$ssl_dir" ENGINESDIR="$ssl_dir/engines-3" MODULESDIR="$ssl_dir/ossl-modules")
(
  cd "$work/openssl"
  # Only what TLS, X.509 and key generation need: no engines, no DTLS or SSLv3,
  # none of the legacy or national algorithms. At -O2, as Debian builds it.
  ./Configure mingw64 --cross-compile-prefix=$cross- no-tests no-shared no-autoload-config \
    no-engine no-comp no-dtls no-ssl3 no-srp no-srtp no-ct no-ts no-cms no-ocsp no-gost \
    no-idea no-mdc2 no-md2 no-rc2 no-rc4 no-rc5 no-seed no-bf no-cast no-camellia no-aria \
    no-sm2 no-sm3 no-sm4 no-whirlpool no-ec2m no-siphash no-scrypt no-legacy \
    no-async no-dsa no-ocb no-rmd160 no-blake2 -O2 \
    --prefix="$stage" --libdir=lib >/dev/null
  make -j "$jobs" "${ssl_dirs[@]}" build_libs >/dev/null
  make "${ssl_dirs[@]}" install_dev >/dev/null
) >&2
log "openssl built after $((SECONDS - start)) s"

# Boost: the compiled libraries the project uses, static (Boost.Log without
# its settings parsers, which nothing here uses), at -O2 like OpenSSL.
fetch boost1.74
(
  cd "$work/boost1.74"
  # Debian's repacked source lacks the build engine's generated grammar.
  bison -y -d -o tools/build/src/engine/jamgram.cpp tools/build/src/engine/jamgram.y
  ./bootstrap.sh --with-toolset=gcc >/dev/null
  echo "using gcc : mingw : $cxx : <rc>$cross-windres <archiver>$cross-ar <ranlib>$cross-ranlib ;" >user-config.jam
  targets=()
  for lib in log thread filesystem date_time regex program_options system chrono atomic; do
    targets+=("libs/$lib/build//boost_$lib")
  done
  ./b2 -j "$jobs" -q -d0 --user-config=user-config.jam --layout=system \
    toolset=gcc-mingw target-os=windows threadapi=win32 link=static runtime-link=shared \
    variant=release threading=multi address-model=64 architecture=x86 cxxflags=-O2 \
    define=_WIN32_WINNT=0x0601 define=BOOST_USE_WINDOWS_H define=BOOST_LOG_WITHOUT_EVENT_LOG \
    define=BOOST_LOG_WITHOUT_WCHAR_T define=BOOST_LOG_WITHOUT_SYSLOG define=BOOST_LOG_WITHOUT_IPC \
    define=BOOST_LOG_WITHOUT_DEBUG_OUTPUT \
    "${targets[@]}"
  find bin.v2/libs -name 'libboost_*.a' -exec cp {} "$stage/lib/" \;
) >&2
log "boost built after $((SECONDS - start)) s"

touch "$stage/.complete"
rm -rf "$out"
mv "$stage" "$out"
echo "$out"
