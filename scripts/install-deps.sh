#!/usr/bin/env bash
# Installs every Debian package the server, its tests and the quick start need.
set -euo pipefail
packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libboost-dev libssl-dev libmariadb-dev libhiredis-dev libmaxminddb-dev
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev libxml2-dev
  mariadb-server mariadb-client redis-server redis-tools
  libmaxmind-db-writer-perl openssl curl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
