#!/bin/sh
# Builds the libFuzzer targets (clang-14, AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for a bounded time (FUZZ_SECONDS,
# default 45) from a seed corpus:
#   fuzz_firmware: the firmware container parser, seeded by the tests'
#     container builder;
#   fuzz_datagram: one received datagram through the whole decode, and a
#     device message applied to a record of each product, seeded with every
#     hostile datagram the fake fleet sends.
# Fails on any crash, leak, sanitizer report or time-out.
set -eu
cd "$(dirname "$0")/.."
out=build-fuzz
secs=${FUZZ_SECONDS:-45}
cxx=clang++-14
flags="-std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Isrc"
mkdir -p "$out"

# The container parser takes only quint32 from Qt (through crc32.h); no Qt library is linked,
# only zlib, which computes the CRC.
qt="$(pkg-config --cflags Qt5Core) -DQT_NO_VERSION_TAGGING"
# shellcheck disable=SC2086
$cxx $flags $qt fuzz/fuzz_firmware.cpp src/firmware/firmware.cpp src/model/crc32.cpp -lz -o "$out/fuzz_firmware"
# shellcheck disable=SC2086
$cxx -std=c++17 -O1 -fPIC -Isrc -Itests/firmware $qt fuzz/make_seeds.cpp src/model/crc32.cpp \
    $(pkg-config --libs Qt5Core) -lz -o "$out/make_seeds"

# The datagram decoder parses with QtCore's JSON classes; QHostAddress brings QtNetwork.
qtnet="$(pkg-config --cflags Qt5Core Qt5Network) -DQT_NO_VERSION_TAGGING"
# RapidJSON 1.1.0 offsets its still-empty (null) stack: harmless, but flagged.
# shellcheck disable=SC2086
$cxx $flags -fno-sanitize=pointer-overflow $qtnet -c src/model/json_guard.cpp -o "$out/json_guard.o"
# shellcheck disable=SC2086
$cxx $flags $qtnet fuzz/fuzz_datagram.cpp src/protocol/packet.cpp src/model/crc32.cpp \
    src/model/clock.cpp src/model/json_values.cpp src/model/strprintf.cpp src/model/meta.cpp src/model/device_descs.cpp src/model/prop_values.cpp src/gui/device_values.cpp \
    "$out/json_guard.o" \
    $(pkg-config --libs Qt5Core Qt5Network) -lz -o "$out/fuzz_datagram"

# run NAME MAX_LEN DICT SEED-COMMAND...
run() {
    name=$1 max_len=$2 dict=$3
    shift 3
    dir="$out/run-$name"
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/crashes"
    "$@" "$dir/corpus"
    echo "fuzzing $name for ${secs}s"
    rc=0
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
        -print_final_stats=1 -dict="$dict" -artifact_prefix="$dir/crashes/" \
        "$dir/corpus" >"$dir/fuzz.log" 2>&1 || rc=$?
    rm -rf "$dir/corpus"
    tail -n 12 "$dir/fuzz.log"
    if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$dir/crashes")" ] || grep -q "ERROR: \|runtime error:" "$dir/fuzz.log"; then
        echo "$name: failure (exit $rc); log and inputs in $dir" >&2
        exit 1
    fi
    rm -rf "$dir"
    echo "$name: clean"
}

run fuzz_firmware 4096 fuzz/firmware.dict "$out/make_seeds"
run fuzz_datagram 16384 fuzz/datagram.dict python3 fuzz/datagram_seeds.py
