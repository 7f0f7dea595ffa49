#!/bin/sh
# Builds everything and runs every test: once plainly, once with
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests (CTest label
# "threads": the shared wake, receive thread, decoding ahead, upload workers,
# update file reader, device cache reader and writer)
# once more with ThreadSanitizer, then the fuzz targets.
# All tests run in private network namespaces (see tests/isolate.sh).
set -e
cd "$(dirname "$0")/.."
top=$(pwd)
sh scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_WERROR=ON
cmake --build build -j "$jobs"
# The outer namespace is belt and braces: nothing may reach the host's network.
unshare --net -- sh -c "ip link set lo up && ctest --test-dir '$top/build' --output-on-failure -j $jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIX_WERROR=ON -DTARNIX_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions="$top/tests/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  unshare --net -- sh -c "ip link set lo up && ctest --test-dir '$top/build-asan' --output-on-failure -j $jobs"

# The threaded tests under ThreadSanitizer (Qt itself is not instrumented, so
# only these, whose threads share nothing of Qt's but implicitly shared byte
# arrays and addresses). tests_threads builds just them; their TSAN_OPTIONS
# (suppressions) come from cmake/TarnixTest.cmake.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIX_WERROR=ON -DTARNIX_TSAN=ON
cmake --build build-tsan -j "$jobs" --target tests_threads
unshare --net -- sh -c "ip link set lo up && ctest --test-dir '$top/build-tsan' -L threads --output-on-failure"

if [ -x scripts/fuzz.sh ]; then
    sh scripts/fuzz.sh
fi
