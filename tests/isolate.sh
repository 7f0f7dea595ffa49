#!/bin/sh
# Runs one test in a private network namespace with only loopback up, headless,
# with HOME and the XDG dirs in a fresh temporary directory.
# Refuses to run at all when the namespace cannot be made.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-test.XXXXXX") || exit 1
mkdir -p "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/runtime" && chmod 700 "$tmp/runtime"
HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
XDG_RUNTIME_DIR="$tmp/runtime" QT_QPA_PLATFORM=offscreen TARNIX_TEST_TMP="$tmp" \
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
rc=$?
rm -rf "$tmp"
exit $rc
