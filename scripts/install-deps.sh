#!/usr/bin/env bash
# Installs the Debian packages the agent builds and tests with. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang lld libclang-rt-14-dev
  libsqlite3-dev sqlite3 zlib1g-dev libminizip-dev libjsoncpp-dev
  libssl-dev openssl libcurl4-openssl-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmicrohttpd-dev
  libpci-dev libcups2-dev cups-daemon cups-client
  zip unzip curl python3 iproute2 ethtool
  nginx tinyproxy-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { echo "install-deps: all packages present"; exit 0; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
