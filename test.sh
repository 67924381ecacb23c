#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh          the Release build in build/
#   ./test.sh --asan   the whole suite under AddressSanitizer and UBSan, built in build-asan/
#   ./test.sh --tsan   the whole suite under ThreadSanitizer, built in build-tsan/
# Further arguments go to ctest (for example -R Socks to run some tests only).
set -euo pipefail
cd "$(dirname "$0")"
mode=release
case "${1:-}" in
  --asan) mode=asan; shift ;;
  --tsan) mode=tsan; shift ;;
esac
./scripts/install-deps.sh

# GCC 12 warns wrongly about <regex> internals once instrumented; keep it a warning there.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROXY_BUILD_BENCH=OFF)
common="-fno-omit-frame-pointer -Wno-error=maybe-uninitialized"
case "$mode" in
  release)
    dir=build
    ./scripts/build.sh ;;
  asan)
    dir=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined $common"
    PROXY_BUILD_DIR=$dir ./scripts/build.sh "${sanitized[@]}" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" ;;
  tsan)
    dir=build-tsan
    flags="-fsanitize=thread $common"
    PROXY_BUILD_DIR=$dir ./scripts/build.sh "${sanitized[@]}" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/sanitizers/tsan.supp:${TSAN_OPTIONS:-}" ;;
esac
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
