#!/bin/sh
# Scale benchmark: the program under Xvfb against N fake devices, each side in
# a network namespace of its own joined by a veth pair made inside the
# namespaces; not a test. Prints one line per run. The program is a copy built
# from src/app/main.cpp with an in-process probe (bench/scale_probe.cpp) that
# reads the window through public interfaces.
#
#   sh bench/scale_bench.sh [--build DIR] RUN...
#   RUN: N (N live devices, 1..50000), or cache:N (the same, but the program
#   starts with those N devices in its device cache)
#   e.g. sh bench/scale_bench.sh 1000 5000 20000 cache:20000 50000
#   BENCH_BUSY=2x BENCH_CHANGE=200 sh bench/scale_bench.sh 20000
#
# The fleet: bench/scale_sender.cpp answers like real hardware, every round
# back to back at line rate with sendmmsg, each answer from its device's own
# address (bench/scale_fleet.py --dump sets the addresses up and writes the
# answers); BENCH_FLEET=python uses bench/scale_fleet.py itself (gentler).
# Like hardware it keeps its pace however loaded the machine is: it runs on a
# CPU of its own (BENCH_SENDER_CPU, the last; none: anywhere) under the
# real-time FIFO policy (BENCH_FLEET_PRIO, 50; 0: a normal process), which
# also delivers its datagrams into the program's socket in its own context.
# The program, Xvfb and the busy loops run under the normal policy on the
# other CPUs, whatever policy the script was started with.
#
# The loaded machine: BENCH_BUSY=N starts N busy loops (sh -c 'while :; do :;
# done', the normal policy, on every CPU) beside each run and stops them after
# it; Nx is N times the CPU count. The program runs in a session of its own
# (setsid), so with autogroups on the loops share each CPU with it as one
# group, as loops started around this script do.
#
# The receive buffer: by default every SO_RCVBUF request of the program is
# capped at 212,992 bytes (an LD_PRELOAD shim, bench/rcvbuf_cap.cpp), so the
# kernel grants what an unprivileged program gets on a stock Debian machine
# whatever this machine's net.core.rmem_max is.
#
# Env: TARNIX_BUILD_DIR (build; --build wins), BENCH_SECONDS (steady state,
# 60), BENCH_SETTLE (seconds between all listed and the steady state, 3),
# BENCH_LIST_LIMIT (longest wait for all to be listed, 30), BENCH_START_LIMIT
# (longest wait for the window, 300), BENCH_CAP (stock: the 212,992-byte cap,
# the default; machine: no cap, this machine's own limit; or a number of
# bytes), BENCH_BUSY (busy loops, 0), BENCH_FLEET_PRIO (50), BENCH_MODE
# (sender: shuffled, a new random order each round, the default; burst, the
# same order each round; spread, each round spread over BENCH_SPREAD_MS, 100),
# BENCH_CHANGE (N: that many devices change their location every round),
# BENCH_FLOOD (hostile datagrams a second beside the answers, sender fleet
# only: 0, none, the default), BENCH_FLOOD_KIND (garbage, badcrc, length, huge
# or mix, the default; see bench/scale_sender.cpp), BENCH_FLEET (sender or
# python), BENCH_TOOLS_DIR (where the sender and the shim are built: this
# tree's build), BENCH_LOGS (a folder the program's and the fleet's output of
# each run are copied to), BENCH_WRAP (a command the program runs under, e.g.
# "heaptrack -o /tmp/ht" or "perf record -g -o /tmp/perf.data").
#
# Per line: cap and fleet mode, then requests/s (discovery requests the fleet
# heard), sent/s (answers the fleet sent), read/s (datagrams the program read:
# Udp InDatagrams in its namespace, its own 2 discovery broadcasts a second
# included), rcvbuf_drops/s (its RcvbufErrors), other_in_errors/s, and the
# drops outside the program: fleet_sndbuf/s, veth/s (both veth ends) and
# backlog/s (CPU input backlogs; machine-wide, so other work on the machine
# can show there), flood/s (hostile datagrams the fleet sent). listed: seconds
# from the fleet's first discovery request until all N are shown online. cpu,
# fleet_cpu: % of one core in the steady state (window_cpu: the program's main
# thread, receive_cpu: its tarnix-receive thread, the rest is its other
# threads); fleet_burst: the fleet's longest round of answers; fleet_late: the
# longest a request waited before the fleet read it; fleet_silence: the
# longest a device can have been silent (one round's start to the next one's
# end), so "Offline" with fleet_silence under the program's limit is the
# program's fault; these three from the first request to the steady state's
# end; fleet_errors: its failed sends. sched: the program's scheduling
# policies (every thread's) and the fleet's. rss: VmHWM at the end.
# offline_ever: devices shown online and later "Offline" up to the end of the
# steady state. max_block: longest event-loop block after the window first
# painted (steady_block: within the steady state). select_all, search (one
# character typed), menu (header column menu shown): ms until the program has
# handled them. Cache runs add window (seconds from process start until the
# window painted) and cached/offline_at_show (rows and "Offline" rows when the
# window is shown). "-" means not reached in time.
set -eu

cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/veth_pair.sh
build=${TARNIX_BUILD_DIR:-build}
usage() {
    echo "usage: $0 [--build DIR] N|cache:N ..." >&2
    exit 2
}
[ "${1:-}" = --build ] && { [ $# -ge 2 ] || usage; build=$2; shift 2; }
[ $# -ge 1 ] || usage
for run in "$@"; do
    n=${run#cache:}
    case "$n" in '' | *[!0-9]*) usage ;; esac
    [ "$n" -ge 1 ] && [ "$n" -le 50000 ] || usage
done
[ "$(id -u)" = 0 ] || { echo "$0: needs root (network namespaces)" >&2; exit 1; }
case "$build" in /*) ;; *) build="$top/$build" ;; esac
seconds=${BENCH_SECONDS:-60}
settle=${BENCH_SETTLE:-3}
list_limit=${BENCH_LIST_LIMIT:-30}
start_limit=${BENCH_START_LIMIT:-300}
cap=${BENCH_CAP:-stock}
mode=${BENCH_MODE:-shuffled}
spread_ms=${BENCH_SPREAD_MS:-100}
change=${BENCH_CHANGE:-0}
flood=${BENCH_FLOOD:-0}
flood_kind=${BENCH_FLOOD_KIND:-mix}
fleet_kind=${BENCH_FLEET:-sender}
busy=${BENCH_BUSY:-0}
fleet_prio=${BENCH_FLEET_PRIO:-50}
tools=${BENCH_TOOLS_DIR:-$top/build}
case "$cap" in
    stock) cap_bytes=212992 ;;
    machine) cap_bytes="" ;;
    *[!0-9]* | '') echo "$0: BENCH_CAP must be stock, machine or a number of bytes" >&2; exit 2 ;;
    *) cap_bytes=$cap ;;
esac
case "$mode" in shuffled | burst | spread) ;; *) echo "$0: BENCH_MODE must be shuffled, burst or spread" >&2; exit 2 ;; esac
case "$fleet_kind" in sender | python) ;; *) echo "$0: BENCH_FLEET must be sender or python" >&2; exit 2 ;; esac
case "$change" in '' | *[!0-9]*) echo "$0: BENCH_CHANGE must be a number of devices" >&2; exit 2 ;; esac
case "$flood" in '' | *[!0-9]*) echo "$0: BENCH_FLOOD must be a number of datagrams a second" >&2; exit 2 ;; esac
case "$flood_kind" in garbage | badcrc | length | huge | mix) ;;
    *) echo "$0: BENCH_FLOOD_KIND must be garbage, badcrc, length, huge or mix" >&2; exit 2 ;; esac
case "$busy" in
    *x) busy=${busy%x}; case "$busy" in '' | *[!0-9]*) busy=bad ;; *) busy=$((busy * $(nproc))) ;; esac ;;
esac
case "$busy" in '' | *[!0-9]*) echo "$0: BENCH_BUSY must be a number of busy loops or Nx (N times the CPUs)" >&2; exit 2 ;; esac
case "$fleet_prio" in '' | *[!0-9]*) echo "$0: BENCH_FLEET_PRIO must be 0 or a real-time priority (1..99)" >&2; exit 2 ;; esac
[ "$fleet_prio" -le 99 ] || { echo "$0: BENCH_FLEET_PRIO must be 0 or a real-time priority (1..99)" >&2; exit 2; }
[ "$flood" = 0 ] || [ "$fleet_kind" = sender ] || { echo "$0: BENCH_FLOOD needs BENCH_FLEET=sender" >&2; exit 2; }

sh scripts/deps.sh xvfb xauth python3 iproute2 fonts-dejavu-core util-linux
if [ ! -f "$build/CMakeCache.txt" ]; then
    sh scripts/deps.sh build-essential cmake ninja-build qtbase5-dev
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 4 --target scale_bench_app >/dev/null ||
    { echo "$0: cannot build scale_bench_app in $build (does its tree have bench/scale_probe.cpp?)" >&2; exit 1; }
app="$build/bench/scale_bench_app"
case "$tools" in /*) ;; *) tools="$top/$tools" ;; esac
if [ ! -f "$tools/CMakeCache.txt" ]; then
    cmake -S . -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$tools" -j 4 --target scale_sender rcvbuf_cap >/dev/null ||
    { echo "$0: cannot build scale_sender and rcvbuf_cap in $tools" >&2; exit 1; }
sender="$tools/bench/scale_sender"
shim="$tools/bench/librcvbuf_cap.so"
preload=""
[ -n "$cap_bytes" ] && preload="LD_PRELOAD=$shim RCVBUF_CAP=$cap_bytes"
sender_opts="--mode $mode --spread-ms $spread_ms"
ncpu=$(nproc)
sender_cpu=${BENCH_SENDER_CPU:-$((ncpu - 1))}
fleet_pin="" app_pin=""
if [ "$sender_cpu" != none ] && [ "$ncpu" -gt 1 ]; then
    fleet_pin="taskset -c $sender_cpu"
    others=""
    c=0
    while [ "$c" -lt "$ncpu" ]; do
        [ "$c" != "$sender_cpu" ] && others="${others:+$others,}$c"
        c=$((c + 1))
    done
    app_pin="taskset -c $others"
fi
# The fleet real-time, the program and the busy loops explicitly not.
fleet_rt="" normal="chrt -o 0"
[ "$fleet_prio" -gt 0 ] && fleet_rt="chrt -f $fleet_prio"
[ "$change" -gt 0 ] && sender_opts="$sender_opts --change $change"
[ "$flood" -gt 0 ] && sender_opts="$sender_opts --flood $flood --flood-kind $flood_kind"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-scale.XXXXXX")
app_ns="" dev_ns="" fleet_pid="" app_pid="" busy_pids=""

stop_run() {
    set +e
    [ -n "$app_pid" ] && kill -TERM "-$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [ -n "$fleet_pid" ] && kill "$fleet_pid" 2>/dev/null && wait "$fleet_pid" 2>/dev/null
    for p in $busy_pids; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    [ -n "$app_ns" ] && ip netns del "$app_ns" 2>/dev/null
    [ -n "$dev_ns" ] && ip netns del "$dev_ns" 2>/dev/null
    app_pid="" fleet_pid="" app_ns="" dev_ns="" busy_pids=""
    set -e
}
cleanup() {
    stop_run
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# key=value lines of the probe into one line; absent figures print as "-".
format() { # figures file, devices, cache (0/1)
    awk -F= -v n="$2" -v cache="$3" -v label="$4" '
        { v[$1] = $2 }
        function g(k, unit) { return (k in v) ? v[k] unit : "-" }
        END {
            line = (cache ? "cache " : "") "N=" n " " label
            if (cache)
                line = line " window=" g("shown_s", "s") " cached=" g("listed_at_show") \
                    " offline_at_show=" g("offline_at_show")
            listed = ("listed_s" in v) ? v["listed_s"] "s" : "-(" g("online_end") " online)"
            line = line " requests/s=" g("requests_per_s") " sent/s=" g("sent_per_s") " read/s=" g("read_per_s") \
                " rcvbuf_drops/s=" g("rcvbuf_drops_per_s") " other_in_errors/s=" g("other_in_errors_per_s") \
                " fleet_sndbuf/s=" g("fleet_sndbuf_drops_per_s") " veth/s=" g("veth_drops_per_s") \
                " backlog/s=" g("backlog_drops_per_s") " flood/s=" g("flood_per_s") " listed=" listed " cpu=" g("cpu_pct", "%") " window_cpu=" g("window_cpu_pct", "%") \
                " receive_cpu=" g("receive_cpu_pct", "%") \
                " rss=" g("rss_end_mb", "MB") " offline_ever=" g("offline_ever") \
                " fleet_cpu=" g("fleet_cpu_pct", "%") " fleet_burst=" g("fleet_burst_max_ms", "ms") \
                " fleet_late=" g("fleet_late_max_ms", "ms") " fleet_silence=" g("fleet_silence_max_ms", "ms") \
                " fleet_errors=" g("fleet_send_errors") " sched=" g("app_sched") "/" g("fleet_sched") " max_block=" g("max_block_ms", "ms") \
                " steady_block=" g("max_block_steady_ms", "ms") " select_all=" g("select_all_ms", "ms") \
                " search=" g("search_ms", "ms") " menu=" g("menu_ms", "ms")
            if (!("rss_end_mb" in v) && ("rss_mb" in v))
                sub(/ rss=-/, " rss=" v["rss_mb"] "MB", line)
            if ("error" in v)
                line = line " error=\"" v["error"] "\""
            print line
        }' "$1"
}

one_run() { # devices, cache (0/1), run number
    n=$1 cache=$2
    suffix="$$-$3"
    app_ns="tarnix-scale-app-$suffix"
    dev_ns="tarnix-scale-dev-$suffix"
    veth_pair "$app_ns" "$dev_ns" veth-app veth-dev 169.254.10.1/16

    run_dir="$tmp/run$3"
    home="$run_dir/home"
    mkdir -p "$home/config/TARNIX" "$home/runtime"
    chmod 700 "$home/runtime"
    # start-up, the wait for all listed, the steady state, the three actions
    limit=$((30 + list_limit + settle + seconds + 90))
    if [ "$cache" = 1 ]; then
        "$python" bench/scale_fleet.py --count "$n" --write-cache "$home/config/TARNIX/devicecache.json"
        limit=$((limit + start_limit))
    fi

    i_busy=0
    while [ "$i_busy" -lt "$busy" ]; do
        $normal sh -c 'while :; do :; done' &
        busy_pids="$busy_pids $!"
        i_busy=$((i_busy + 1))
    done

    if [ "$fleet_kind" = sender ]; then
        ip netns exec "$dev_ns" "$python" bench/scale_fleet.py --iface veth-dev --count "$n" \
            --dump "$run_dir/answers.txt" >"$run_dir/fleet.log" 2>&1 ||
            { echo "$0: the fleet's set-up failed:" >&2; cat "$run_dir/fleet.log" >&2; exit 1; }
        # shellcheck disable=SC2086
        ip netns exec "$dev_ns" $fleet_pin $fleet_rt "$sender" --answers "$run_dir/answers.txt" \
            --status "$run_dir/fleet.json" --rounds "$run_dir/rounds.txt" \
            --lifetime $((limit + 60)) $sender_opts >"$run_dir/fleet.log" 2>&1 &
    else
        ip netns exec "$dev_ns" $fleet_pin $fleet_rt "$python" -u bench/scale_fleet.py --iface veth-dev \
            --count "$n" --status "$run_dir/fleet.json" --rounds "$run_dir/rounds.txt" \
            --lifetime $((limit + 60)) >"$run_dir/fleet.log" 2>&1 &
    fi
    fleet_pid=$!
    tries=0
    until grep -q '"event": "ready"' "$run_dir/fleet.log"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 600 ] || ! kill -0 "$fleet_pid" 2>/dev/null; then
            echo "$0: the fleet did not start:" >&2
            cat "$run_dir/fleet.log" >&2
            exit 1
        fi
        sleep 0.1
    done

    out="$run_dir/figures"
    : >"$out"
    # shellcheck disable=SC2086
    setsid ip netns exec "$app_ns" $normal $app_pin env HOME="$home" XDG_CONFIG_HOME="$home/config" \
        XDG_RUNTIME_DIR="$home/runtime" TMPDIR="$run_dir" QT_QPA_PLATFORM=xcb \
        BENCH_OUT="$out" BENCH_DEVICES="$n" BENCH_SECONDS="$seconds" BENCH_SETTLE="$settle" \
        BENCH_LIST_LIMIT="$list_limit" BENCH_FLEET_PID="$fleet_pid" BENCH_FLEET_STATUS="$run_dir/fleet.json" \
        BENCH_FLEET_ROUNDS="$run_dir/rounds.txt" \
        BENCH_LIFETIME="$limit" \
        xvfb-run -a -s "-screen 0 1280x800x24" env $preload ${BENCH_WRAP:-} "$app" >"$run_dir/app.log" 2>&1 &
    app_pid=$!
    waited=0
    while ! grep -q '^done=' "$out" && kill -0 "$app_pid" 2>/dev/null && [ "$waited" -lt $((limit * 2)) ]; do
        sleep 0.5
        waited=$((waited + 1))
    done
    format "$out" "$n" "$cache" "$label"
    stop_run
    if [ -n "${BENCH_LOGS:-}" ]; then
        mkdir -p "$BENCH_LOGS"
        cp "$run_dir/app.log" "$BENCH_LOGS/app-$3.log"
        cp "$run_dir/fleet.log" "$BENCH_LOGS/fleet-$3.log"
        cp "$run_dir/rounds.txt" "$BENCH_LOGS/rounds-$3.txt" 2>/dev/null || :
    fi
}

label="cap=$cap fleet=$fleet_kind"
[ "$fleet_kind" = sender ] && label="$label/$mode"
[ "$change" -gt 0 ] && label="$label+change$change"
[ "$flood" -gt 0 ] && label="$label+flood=$flood/s:$flood_kind"
[ "$busy" -gt 0 ] && label="$label+busy$busy"
echo "scale benchmark: $app, steady state ${seconds}s, receive buffer cap: ${cap_bytes:-this machine's}; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
i=0
for run in "$@"; do
    i=$((i + 1))
    case "$run" in
        cache:*) one_run "${run#cache:}" 1 "$i" ;;
        *) one_run "$run" 0 "$i" ;;
    esac
done
