#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, ASan and UBSan into build-fuzz/, then runs each
# for a bounded time, starting from its seed corpus (new inputs go to build-fuzz/corpus/<name>/):
#   ./fuzz/build.sh [seconds per target, default 60] [target names ...]
# Extra libFuzzer options can be given in FUZZ_OPTIONS (for example "-jobs=2 -workers=2").
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
all=(uri_split header_lookup http_command socks4_request socks5_request settings_file language_file
     version_block update_reply)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
command -v clang++ >/dev/null || { echo "fuzz/build.sh needs clang (apt-get install clang)"; exit 1; }

out=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Wno-error"
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROXY_FUZZ=ON \
  -DPROXY_BUILD_TESTS=OFF -DPROXY_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$out" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

status=0
for name in "${targets[@]}"; do
  mkdir -p "$out/corpus/$name"
  echo "== $name (${seconds}s)"
  # A finding stops the target and leaves its input as build-fuzz/crash-* (or leak-*, timeout-*).
  if ! "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/" -print_final_stats=1 ${FUZZ_OPTIONS:-} \
      "$out/corpus/$name" "fuzz/corpus/$name" > "$out/$name.log" 2>&1; then
    status=1
    echo "   FINDING, see $out/$name.log"
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$out/$name.log" | tail -n 2 | sed 's/^/   /'
done
exit $status
