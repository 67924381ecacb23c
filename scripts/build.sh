#!/usr/bin/env bash
# Configures and builds a tree (extra cmake arguments are passed on):
#   ./scripts/build.sh [cmake args]                Release tree in build/
#   PROXY_BUILD_DIR=build-x ./scripts/build.sh ... the same in another folder
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${PROXY_BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Several checkouts side by side share one cache when paths are taken relative to their parent.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@"
cmake --build "$dir" -j"$(nproc)"
