#!/bin/sh
# Installs the Debian packages the build and the tests need, only when missing.
# fonts-symbola has the on/off marks and the search icon that DejaVu lacks.
set -e
pkgs="build-essential cmake ninja-build qtbase5-dev xvfb xauth iproute2 fonts-dejavu-core fonts-symbola python3 clang-14 libclang-rt-14-dev tftpd-hpa tftp-hpa zlib1g-dev pkg-config rapidjson-dev"
[ $# -gt 0 ] && pkgs="$*"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # tftpd-hpa's package scripts try to start the daemon; we only use its binary.
    apt-get install -y -qq --no-install-recommends $missing
fi
