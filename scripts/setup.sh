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
  postgresql tmux python3 python3-jsonschema
  poppler-utils python3-fitz python3-venv fonts-dejavu-core unzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
