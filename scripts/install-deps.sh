#!/usr/bin/env bash
# Installs every Debian package the server, its tests and the quick start need.
# Safe to run again: it installs only what is missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libboost-dev libboost-context-dev libssl-dev libmariadb-dev libhiredis-dev libmaxminddb-dev
  libcurl4-openssl-dev libc-ares-dev libre2-dev libjemalloc-dev nlohmann-json3-dev libgtest-dev libxml2-dev
  mariadb-server mariadb-client redis-server redis-tools
  libmaxmind-db-writer-perl openssl curl iproute2 python3
  libjs-jquery fonts-liberation
)
# Tools the tests run by command (the browser tests and the pages run in
# node); one that is already on the PATH from another source will do.
commands=(node:nodejs chromium:chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for c in "${commands[@]}"; do
  command -v "${c%%:*}" >/dev/null 2>&1 || missing+=("${c#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
