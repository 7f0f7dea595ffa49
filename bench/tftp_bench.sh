#!/bin/sh
# TFTP upload benchmark: QTFTPFileUploader to the fake device server versus
# Debian's tftp-hpa client to tftpd-hpa (and, for a like-for-like look at the
# clients, tftp-hpa to the fake device server), each uploading the same 4 MiB
# image over a veth link between two network namespaces of their own. All are
# lock-step with 512-byte blocks. Needs root, tftp-hpa and tftpd-hpa. Never
# touches the host's network: both veth ends are created directly inside the
# namespaces, which are deleted at the end.
#
# Client and server are pinned to CPUs. On one CPU the figures show what the
# implementations cost; on two they mostly show this machine's cross-CPU
# wake-up latency (large in a VM), which is why unpinned runs scatter widely.
#
# Env: BENCH_RUNS (default 9), BENCH_CPU (default 1; the second CPU is the next
# one), BENCH_BUILD (default build-bench).
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
build=${BENCH_BUILD:-$top/build-bench}
runs=${BENCH_RUNS:-9}
cpu_a=${BENCH_CPU:-1}
cpu_b=$((cpu_a + 1))
size=$((4 * 1024 * 1024))

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tftp_bench_upload fake_tftpd >/dev/null
upload="$build/bench/tftp_bench_upload"
fake="$build/tests/firmware/fake_tftpd"

host=tfbench-host-$$
dev=tfbench-dev-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/tftp-bench.XXXXXX")
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    ip netns del "$host" 2>/dev/null || true
    ip netns del "$dev" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$host"
ip netns add "$dev"
ip link add tfb-h netns "$host" type veth peer name tfb-d netns "$dev"
ip -n "$host" addr add 10.213.0.1/24 dev tfb-h
ip -n "$dev" addr add 10.213.0.2/24 dev tfb-d
for n in "$host" "$dev"; do ip -n "$n" link set lo up; done
ip -n "$host" link set tfb-h up
ip -n "$dev" link set tfb-d up
head -c "$size" /dev/urandom >"$work/image.bin"

now_ns() { date +%s%N; }
wait_port69() {
    i=0
    until ip netns exec "$dev" ss -Huln 'sport = :69' | grep -q .; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "server did not start" >&2; exit 1; }
        sleep 0.05
    done
}
start_fake() { # cpu
    rm -f "$work/fake.out"
    ip netns exec "$dev" taskset -c "$1" "$fake" 10.213.0.2 "$work/fake.out" &
    server=$!
    wait_port69
}
start_tftpd() { # cpu
    rm -rf "$work/srv"
    mkdir -p "$work/srv"
    ip netns exec "$dev" taskset -c "$1" in.tftpd -L -c -s -u root --address 10.213.0.2:69 "$work/srv" &
    server=$!
    wait_port69
}
stop_server() {
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
}
same() { # stored file; the tftp-hpa client exits 0 even when it fails
    cmp -s "$work/image.bin" "$1" || { echo "$2: stored file differs" >&2; exit 1; }
}
tftp_put() { # cpu; prints the client's wall time in ns
    t0=$(now_ns)
    ip netns exec "$host" taskset -c "$1" tftp -m octet 10.213.0.2 -c put "$work/image.bin" firmware.bin
    t1=$(now_ns)
    echo $((t1 - t0))
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { tr ' ' '\n' | grep . | sort -n | head -n 1; }
mibs() { awk -v ns="$1" -v b="$size" 'BEGIN { printf "%.2f", b / 1048576 / (ns / 1e9) }'; }
report() { # label, times in ns
    printf "    %-52s median %6s MiB/s, best %6s MiB/s\n" "$1" "$(mibs "$(echo "$2" | median)")" \
        "$(mibs "$(echo "$2" | best)")"
}

echo "4 MiB upload over veth, lock-step 512-byte blocks, $runs runs each:"
for mode in one two; do
    cc=$cpu_a
    if [ $mode = one ]; then cs=$cpu_a; else cs=$cpu_b; fi
    ours="" ours_wall="" theirs="" theirs_fake=""
    # Rounds alternate the pairs, so that a change in the machine's load hits all alike.
    for r in $(seq "$runs"); do
        start_fake "$cs"
        t0=$(now_ns)
        t=$(ip netns exec "$host" taskset -c "$cc" "$upload" tfb-h 10.213.0.1 10.213.0.2 "$work/image.bin")
        t1=$(now_ns)
        wait "$server"
        server=""
        same "$work/fake.out" QTFTPFileUploader
        ours="$ours $t"
        ours_wall="$ours_wall $((t1 - t0))"

        start_tftpd "$cs"
        t=$(tftp_put "$cc")
        sleep 0.2 # the transfer process closes the file after the last ACK
        stop_server
        same "$work/srv/firmware.bin" tftp-hpa
        theirs="$theirs $t"

        start_fake "$cs"
        t=$(tftp_put "$cc")
        wait "$server"
        server=""
        same "$work/fake.out" "tftp-hpa to the fake server"
        theirs_fake="$theirs_fake $t"
    done
    if [ $mode = one ]; then echo "  client and server on one CPU:"; else echo "  client and server on two CPUs:"; fi
    report "QTFTPFileUploader -> fake device server (transfer)" "$ours"
    report "tftp-hpa -> tftpd-hpa (client process)" "$theirs"
    report "tftp-hpa -> fake device server (client process)" "$theirs_fake"
    report "QTFTPFileUploader, with Qt start-up (driver process)" "$ours_wall"
done
