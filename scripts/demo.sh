#!/bin/sh
# Shows the program at work without hardware: starts N fake devices and the
# program under Xvfb, each side in a network namespace of its own joined by a
# veth pair, waits a few seconds and saves a screenshot.
# Nothing of it runs in this machine's own network namespace; the namespaces
# are removed on exit. Needs root.
#
#   sh scripts/demo.sh [devices (5)] [screenshot (demo.png)]
#   DEMO_WAIT=seconds before the screenshot (4); TARNIX_BUILD_DIR (build)
set -eu

usage() {
    echo "usage: $0 [devices 1..200] [screenshot.png]" >&2
    exit 2
}
count=${1:-5}
out=${2:-demo.png}
case "$count" in '' | *[!0-9]*) usage ;; esac
[ "$count" -ge 1 ] && [ "$count" -le 200 ] || usage
case "$out" in /*) ;; *) out="$(pwd)/$out" ;; esac
wait_s=${DEMO_WAIT:-4}
[ "$(id -u)" = 0 ] || { echo "$0: needs root (network namespaces)" >&2; exit 1; }

cd "$(dirname "$0")/.."
top=$(pwd)
sh scripts/deps.sh imagemagick xvfb xauth python3 iproute2 fonts-dejavu-core fonts-symbola
build=${TARNIX_BUILD_DIR:-build}
program="$top/$build/src/app/tarnix-control-center"
if [ ! -x "$program" ]; then
    sh scripts/deps.sh build-essential cmake ninja-build qtbase5-dev
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build" -j "$(nproc)" --target tarnix-control-center
fi
python=/usr/bin/python3
[ -x "$python" ] || python=python3

suffix="$$-$(date +%s)"
app_ns="tarnix-demo-app-$suffix"
dev_ns="tarnix-demo-dev-$suffix"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-demo.XXXXXX")
fleet_pid=""
shot_pid=""

cleanup() {
    set +e
    exec 3>&- 2>/dev/null
    # The screenshot side runs in a process group of its own (setsid below):
    # Xvfb and the program go with it.
    [ -n "$shot_pid" ] && kill -TERM "-$shot_pid" 2>/dev/null && wait "$shot_pid" 2>/dev/null
    [ -n "$fleet_pid" ] && kill "$fleet_pid" 2>/dev/null && wait "$fleet_pid" 2>/dev/null
    ip netns del "$app_ns" 2>/dev/null
    ip netns del "$dev_ns" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Both veth ends are made inside their namespaces, never in this one.
. scripts/veth_pair.sh
veth_pair "$app_ns" "$dev_ns" veth-app veth-dev 169.254.10.1/16

mkfifo "$tmp/fleet.in"
ip netns exec "$dev_ns" "$python" -u tests/support/fakefleet.py --iface veth-dev --peer 169.254.10.1 \
    <"$tmp/fleet.in" >"$tmp/fleet.log" 2>&1 &
fleet_pid=$!
exec 3>"$tmp/fleet.in"
tries=0
until grep -q '"event":"ready"' "$tmp/fleet.log"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$fleet_pid" 2>/dev/null; then
        echo "$0: the fake fleet did not start:" >&2
        cat "$tmp/fleet.log" >&2
        exit 1
    fi
    sleep 0.1
done

# A varied fleet: every product, clock states locked / locked without PTP /
# no lock, with and without the CRC trailer, one with an odd firmware magic.
i=1
while [ "$i" -le "$count" ]; do
    case $((i % 5)) in
        1) product=1000 name="Stage left" loc="Hall 1" lock=3 ;;
        2) product=2000 name="Stage right" loc="Hall 1" lock=2 ;;
        3) product=2001 name="USB bridge" loc="Control room" lock=7 ;;
        4) product=-2147483647 name="QC bench" loc="Lab" lock=0 ;;
        0) product=0 name="Spare" loc="Store" lock=1 ;;
    esac
    crc=true
    [ $((i % 3)) = 0 ] && crc=false
    magic=""
    [ $((i % 7)) = 0 ] && magic=',"fw_magic":null'
    printf '{"cmd":"add","device":"QX%04d","addr":"169.254.%d.%d","product_id":%s,"name":"%s %d","loc":"%s","lock":%d,"crc":%s,"firmware_version":"1.%d.%d"%s}\n' \
        "$i" $((20 + i / 250)) $((i % 250 + 1)) "$product" "$name" "$i" "$loc" "$lock" "$crc" \
        $((i % 4 + 1)) $((i * 3 % 10)) "$magic" >&3
    i=$((i + 1))
done
echo '{"cmd":"ping","id":"devices"}' >&3
tries=0
until grep -q '"id":"devices"' "$tmp/fleet.log"; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || { echo "$0: the fake fleet does not answer" >&2; exit 1; }
    sleep 0.1
done
if grep -q '"event":"error"' "$tmp/fleet.log"; then
    grep '"event":"error"' "$tmp/fleet.log" >&2
    exit 1
fi

# The program gets a fresh home, so the demo leaves the user's settings and
# device cache alone.
mkdir -p "$tmp/home/config" "$tmp/home/runtime"
chmod 700 "$tmp/home/runtime"
rm -f "$out"
setsid ip netns exec "$app_ns" env HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" \
    XDG_RUNTIME_DIR="$tmp/home/runtime" TMPDIR="$tmp" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
        "$1" & app=$!
        sleep "$2"
        import -window root "$3"
        kill "$app"; wait "$app" 2>/dev/null
        exit 0' sh "$program" "$wait_s" "$out" &
shot_pid=$!
wait "$shot_pid" || true
shot_pid=""

answers=$(grep -c '"why":"info"' "$tmp/fleet.log" || true)
if [ ! -s "$out" ]; then
    echo "$0: no screenshot was made" >&2
    exit 1
fi
echo "screenshot: $out ($count devices, $answers device_info answers sent)"
