#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when everything is
# present it prints nothing and touches no package index.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config
  clang libclang-rt-14-dev
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsqlite3-dev libre2-dev libyaml-cpp-dev libarchive-dev zlib1g-dev libstb-dev libqrencode-dev
  libpq-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhowardhinnant-date-dev libutf8proc-dev libvterm-dev tzdata
  postgresql tmux git python3 python3-jsonschema media-types curl
  poppler-utils python3-fitz python3-venv fonts-dejavu-core unzip sqlite3 chromium
  libreoffice-writer-nogui libreoffice-impress-nogui
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm peers the tests talk to (MCP servers and the SDK for our fault fakes), installed from
# the lockfile. A stamp holding the lockfile's digest skips the install when it is current.
PEERS="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/peers"
if [ -f "$PEERS/package-lock.json" ] && command -v npm >/dev/null 2>&1; then
  want="$(sha256sum "$PEERS/package-lock.json" | cut -d' ' -f1)"
  stamp="$PEERS/node_modules/.quelt-lock-sha256"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing test peers (npm ci in tests/peers)" >&2
    (cd "$PEERS" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
    echo "$want" >"$stamp"
  fi
fi
