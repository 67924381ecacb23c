#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, ASan and UBSan into build-fuzz/, then runs each
# for a bounded time: ./fuzz/build.sh [seconds per target, default 60].
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I.)
clang++ "${flags[@]}" fuzz/HttpParsersFuzz.cpp httpproxy/URI.cpp httpproxy/HeaderList.cpp httpproxy/TextUtil.cpp \
  runtime/Connection.cpp runtime/Socket.cpp runtime/Exceptions.cpp -o "$out/http_parsers_fuzz"
"$out/http_parsers_fuzz" -max_total_time="$seconds" -max_len=4096 "$@" 2>&1 | tail -n 5
