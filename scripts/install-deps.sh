#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
# With --bench, also those of the benchmark suite (scripts/bench.sh): its
# peers oneTBB and Boost.Asio (OpenMP comes with g++) and gnuplot for its
# plot; with --bench-build only what building the suite needs (CI).
set -euo pipefail

packages=(cmake g++ make ninja-build pkgconf libpng-dev libgtest-dev libgmock-dev libbenchmark-dev
          binutils clang
          # The Windows cross build and its tests: MinGW-w64, GoogleTest's
          # sources (built for Windows inside the build), and wine to run them.
          g++-mingw-w64-x86-64-posix googletest wine wine64
          # The allocators the stop-hazard table preloads.
          libjemalloc2 libgoogle-perftools4)
for argument in "$@"; do
  case "$argument" in
    --bench) packages+=(libtbb-dev libboost-dev gnuplot-nox) ;;
    --bench-build) packages+=(libtbb-dev libboost-dev) ;;
    *) echo "usage: $0 [--bench | --bench-build]" >&2; exit 2 ;;
  esac
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: install these packages first: ${missing[*]}" >&2
  exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
