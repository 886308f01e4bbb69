#!/usr/bin/env bash
# Builds everything and runs the benchmark: two tables on stdout (the form
# README shows), progress on stderr, and build/bench.json. QEMU user mode
# is installed for the side-by-side rows.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v qemu-i386 >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "bench.sh: installing qemu-user" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq qemu-user >/dev/null
fi
echo "bench.sh: building" >&2
bash scripts/setup.sh >/dev/null
exec build/zelkos-bench
