#!/usr/bin/env bash
# Loads the built web UI (build/release/service/webui, or the folder given) in
# headless Chromium against a stand-in service and checks what it shows and
# sends; the screenshot goes to build/artifacts/webui.png.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
webui=$(realpath "${1:-build/release/service/webui}")
artifacts=$top/build/artifacts
mkdir -p "$artifacts"
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q npm
fi
# playwright-core only, at the version of the committed lock file; it brings no browser.
(cd tests/webui && timeout 300 npm ci --no-audit --no-fund --loglevel=error)
cd tests/webui
timeout 180 node check.mjs "$webui" "$artifacts/webui.png"
