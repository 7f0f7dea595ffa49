#!/bin/sh
# Builds the libFuzzer target of the firmware container parser (clang-14,
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs it for a bounded
# time (FUZZ_SECONDS, default 60) from a seed corpus made by the tests'
# container builder. Fails on any crash, leak, sanitizer report or time-out.
set -eu
cd "$(dirname "$0")/.."
out=build-fuzz
secs=${FUZZ_SECONDS:-60}
cxx=clang++-14
# The parser takes only quint32 from Qt (through crc32.h); no Qt library is linked.
qt="$(pkg-config --cflags Qt5Core) -DQT_NO_VERSION_TAGGING"

mkdir -p "$out"
# shellcheck disable=SC2086
$cxx -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Isrc $qt fuzz/fuzz_firmware.cpp src/firmware/firmware.cpp src/model/crc32.cpp -o "$out/fuzz_firmware"
# shellcheck disable=SC2086
$cxx -std=c++17 -O1 -fPIC -Isrc -Itests/firmware $qt fuzz/make_seeds.cpp src/model/crc32.cpp \
    $(pkg-config --libs Qt5Core) -o "$out/make_seeds"

run="$out/run"
rm -rf "$run"
mkdir -p "$run/corpus" "$run/crashes"
trap 'rm -rf "$run/corpus"' EXIT
"$out/make_seeds" "$run/corpus"

echo "fuzzing firmware_extract_image for ${secs}s"
rc=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
"$out/fuzz_firmware" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -dict=fuzz/firmware.dict -artifact_prefix="$run/crashes/" \
    "$run/corpus" >"$run/fuzz.log" 2>&1 || rc=$?
tail -n 12 "$run/fuzz.log"
if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$run/crashes")" ] || grep -q "ERROR: \|runtime error:" "$run/fuzz.log"; then
    echo "fuzz_firmware: failure (exit $rc); log and inputs in $run" >&2
    exit 1
fi
rm -rf "$run/crashes"
echo "fuzz_firmware: clean"
