#!/bin/sh
# Builds the program and starts it. It discovers devices on every usable
# network interface of this computer.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh build-essential cmake ninja-build qtbase5-dev fonts-dejavu-core fonts-symbola
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target tarnix-control-center
exec ./build/src/app/tarnix-control-center "$@"
