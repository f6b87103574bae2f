# Sourced by the Windows test scripts: a fresh Wine prefix in a temporary
# folder, removed with its Wine server at exit, and the helpers they share.
# The sourcing script sets `label` (its name in the messages) first.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
service=VELMO_SERVICE_NAME
tmp=$(mktemp -d "/tmp/velmod-${label// /-}.XXXXXX")
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
server_pid=
failures=0

cleanup() {
  if [ -n "$server_pid" ]; then
    WINEPREFIX=$WINEPREFIX timeout 20 "$wineserver" -k 2>/dev/null || true
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

step() { echo "$label: $*"; }
fail() { echo "$label: FAILED: $*" >&2; failures=$((failures + 1)); }

# until_ok <seconds> <command...>: retries the command every half second.
until_ok() {
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}

# Creates the prefix and starts a persistent Wine server: Wine ends every
# service a few seconds after its last ordinary process otherwise.
start_prefix() {
  step "creating the Wine prefix"
  timeout 180 "$wine" wineboot --init >/dev/null 2>&1 || true
  timeout 60 "$wineserver" -w
  "$wineserver" -p -f &
  server_pid=$!
  # The server works in its own folder, where it creates its socket when ready.
  until_ok 30 test -S "/proc/$server_pid/cwd/socket" || { fail "wineserver did not start"; exit 1; }
}

# Ends the script with the count of failures.
finish() {
  if [ $failures -ne 0 ]; then
    echo "$label: $failures failure(s)" >&2
    exit 1
  fi
  echo "$label: passed"
}
