#!/bin/sh
# Fleet update benchmark: the program's window (offscreen, bench/fleet_bench.cpp)
# updates N devices at once, whose TFTP servers (bench/tftp_fleet.cpp, answering
# from port 69 as the devices do) run in a second network namespace joined to
# the program's by a veth pair made inside the namespaces; not a test. Needs root.
#
#   sh bench/fleet_bench.sh [--build DIR] [RUN...]
#   RUN: N:SIZE_MIB (N devices, up to 2000, an image of SIZE_MIB MiB),
#   faults:SIZE_MIB (20 devices: 14 healthy, 2 never answer, 2 answer with a
#   TFTP ERROR, 1 stops half way, 1 goes offline a quarter of the way in and
#   stops half way), or empty:SIZE_MIB (30 devices of three products, from a
#   file of 1 GiB of empty images followed by the three products' images).
#   Default: 1:2 100:2 500:2 2000:2 1:16 100:16 empty:2 faults:2
#
# The program runs under `ulimit -n 1024` (soft and hard), a stock desktop's
# descriptor limit; FLEET_NOFILE sets another. The servers get 8192.
#
# Per run: wall (until the last upload ended) and its ratio to the N=1 run of
# the same size (when run before), MiB/s (aggregate of the healthy uploads),
# exact (healthy devices whose server got the image byte for byte, in one
# transfer), transfers (per device: min-max), failed (healthy devices whose
# row shows a failure), offline (healthy devices the list showed "Offline"
# at some moment of the batch), cpu (program, % of one core), rss (MB before the batch
# and peak during it), block (longest event-loop block during the batch, ms;
# click: how long the Update click itself took), servers (the TFTP servers'
# CPU, % of one core). A faults run then lists each faulty device with its
# final status text.
#
# Env: BENCH_WRAP (a command the driver runs under, e.g. "perf record -g").
# DIR defaults to build-fleet-bench (Release). To compare with another tree,
# copy bench/ into it, then: sh bench/fleet_bench.sh --build OTHER_TREE/build-x
# run from that tree.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
build=$top/build-fleet-bench
[ "${1:-}" = --build ] && { build=$2; shift 2; }
case "$build" in /*) ;; *) build="$top/$build" ;; esac
[ "$(id -u)" = 0 ] || { echo "$0: needs root (network namespaces)" >&2; exit 1; }
runs=${*:-"1:2 100:2 500:2 2000:2 1:16 100:16 empty:2 faults:2"}
nofile=${FLEET_NOFILE:-1024}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 4 --target fleet_bench tftp_fleet >/dev/null
driver="$build/bench/fleet_bench"
servers="$build/bench/tftp_fleet"

app=fbench-app-$$
dev=fbench-dev-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-bench.XXXXXX")
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    ip netns del "$app" 2>/dev/null || true
    ip netns del "$dev" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

. scripts/veth_pair.sh
veth_pair "$app" "$dev" fb-app fb-dev 169.254.200.1/16
# Device addresses 169.254.201.1 ... 169.254.208.250 (2000).
addr_of() { echo "169.254.$((201 + ($1 - 1) / 250)).$((($1 - 1) % 250 + 1))"; }
i=1
while [ $i -le 2000 ]; do echo "addr add $(addr_of $i)/16 dev fb-dev"; i=$((i + 1)); done >"$work/addrs"
ip -n "$dev" -batch "$work/addrs"
# The kernel's ARP table is shared by every namespace of the host and holds
# 1,024 learned entries by default (gc_thresh3): with 2,000 devices, sends to
# some of them were dropped ("neighbor table overflow") and their uploads
# timed out without a transfer. Permanent entries do not count towards it.
mac=$(ip -n "$dev" -o link show fb-dev | sed 's/.*link\/ether \([^ ]*\).*/\1/')
i=1
while [ $i -le 2000 ]; do echo "neigh replace $(addr_of $i) lladdr $mac dev fb-app nud permanent"; i=$((i + 1)); done >"$work/neigh"
ip -n "$app" -batch "$work/neigh"

magic=0x4B583232
magics=0x4B583232,0x4B583233,0x4B583234
now() { date +%s.%N; }
base_2="" base_16=""

run() { # N SIZE_MIB FAULTS...
    n=$1 mib=$2
    shift 2
    image="$work/fw-$mib.bin"
    [ -f "$image" ] || "$driver" --make-image $((mib * 1048576)) "$magic" "$image"
    file=$image expected=$image want=$magic
    if [ "$n" = empty ]; then
        n=30 expected="" file="$work/empty-$mib.bin" want=$magics
        for m in $(echo $magics | tr , ' '); do
            "$driver" --make-image $((mib * 1048576)) "$m" "$work/fw-$mib-$m.bin"
            expected="$expected${expected:+,}$work/fw-$mib-$m.bin"
        done
        # shellcheck disable=SC2046
        [ -f "$file" ] || "$driver" --make-empty 1073741824 "$file" $(echo "$expected" | tr , ' ')
    fi
    targets=""
    i=1
    while [ $i -le "$n" ]; do
        fault=""
        [ $# -gt 0 ] && { fault=$1; shift; }
        target=$(addr_of $i)
        [ -n "$fault" ] && [ "$fault" != - ] && target="$target:$fault"
        targets="$targets $target"
        i=$((i + 1))
    done
    threads=$(( n >= 40 ? 4 : n >= 10 ? 2 : 1 ))
    rm -f "$work/report" "$work/ready"
    # shellcheck disable=SC2086
    ip netns exec "$dev" sh -c 'ulimit -n 8192 && exec "$@"' sh \
        "$servers" "$expected" "$threads" "$work/report" $targets >"$work/ready" &
    server=$!
    i=0
    until grep -q ready "$work/ready" 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 200 ] || { echo "servers did not start" >&2; exit 1; }
        sleep 0.05
    done
    # shellcheck disable=SC2086
    # A home of its own: a device cache left by a bigger run would list (and
    # update) its devices too.
    rm -rf "$work/home"
    mkdir -p "$work/home/config" "$work/home/runtime"
    chmod 700 "$work/home/runtime"
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/home/runtime" BENCH_SERVER_PID=$server \
        ip netns exec "$app" sh -c 'ulimit -n "$0" && exec "$@"' "$nofile" \
        ${BENCH_WRAP:-} "$driver" fb-app "$file" "$want" $targets >"$work/out" 2>/dev/null
    kill "$server"
    wait "$server" || true
    server=""
    awk -v n="$n" -v mib="$mib" -v base2="$base_2" -v base16="$base_16" '
        FNR == NR { split($0, kv, "="); if (kv[1] != "status") v[kv[1]] = kv[2]
                    if ($1 == "status") { st[$2] = substr($0, index($0, $4)); f[$2] = $3 }
                    next }
        { addr = $1; fault = $2; split($3, t, "="); split($4, e, "=")
          if (fault == "-") { healthy++; if (e[2] == 1 && t[2] == 1) exact++
                              if (st[addr] != "Online") { failed++; why[st[addr]]++ } }
          if (tmin == "" || t[2] < tmin) tmin = t[2]; if (t[2] > tmax) tmax = t[2]
          if (fault != "-") bad[fault " " addr] = st[addr] }
        END {
          base = mib == 2 ? base2 : base16
          x = base != "" && healthy == n ? sprintf("%.1fx", v["wall_s"] / base) : "-"
          printf "N=%-4d %2d MiB: wall %7.2f s (%5s), %6.1f MiB/s, exact %d/%d, transfers %s-%s, failed %d, offline %d, cpu %s%%, rss %s->%s MB, block %s ms (click %s), servers %s%%\n",
              n, mib, v["wall_s"], x, healthy * mib / v["wall_s"], exact, healthy, tmin, tmax, failed + 0,
              v["false_offline"], v["cpu_pct"], v["rss_before_mb"], v["rss_peak_mb"], v["max_block_ms"], v["click_ms"], v["server_cpu_pct"]
          for (k in bad) printf "    %-28s %s\n", k, bad[k]
          for (k in why) printf "    healthy, %d times: %s\n", why[k], k
        }' "$work/out" "$work/report"
    if [ "$n" = 1 ] && [ $# -eq 0 ]; then
        w=$(sed -n 's/^wall_s=//p' "$work/out")
        if [ "$mib" = 2 ]; then base_2=$w; else base_16=$w; fi
    fi
}

for r in $runs; do
    case "$r" in
    faults:*)
        run 20 "${r#faults:}" - silent - error - half - - offline - silent - error - - - - - - - - ;;
    empty:*)
        echo "    (1 GiB of empty images, three products)"
        run empty "${r#empty:}" ;;
    *:*) run "${r%%:*}" "${r#*:}" ;;
    *) echo "bad run $r" >&2; exit 2 ;;
    esac
done
