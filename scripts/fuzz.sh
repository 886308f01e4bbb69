#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time (default 60 s).
# New inputs go to a scratch corpus; the seeds in fuzz/corpus stay as they
# are. A finding stops the run and leaves its input in build-fuzz/findings,
# and the line naming that file is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# libFuzzer takes 0 as "no limit": a typo must not run forever.
if ! [[ $seconds =~ ^[0-9]{1,7}$ ]] || [ "$((10#$seconds))" -eq 0 ]; then
    echo "fuzz.sh: '$seconds' is not a number of seconds from 1 to 9999999" >&2
    echo "usage: bash scripts/fuzz.sh [SECONDS]" >&2
    exit 125
fi
seconds=$((10#$seconds))
bash scripts/setup.sh >/dev/null
[ -f build-fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build-fuzz/findings
work=
trap 'rm -rf "$work"' EXIT
for target in build-fuzz/fuzz/fuzz_*; do
    name=${target##*/fuzz_}
    work=$(mktemp -d)
    echo "fuzzing $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -print_final_stats=0 \
        -artifact_prefix=build-fuzz/findings/"$name"- "$work" fuzz/corpus/"$name" 2>&1 |
        grep -E '^(Done|FINDING|SUMMARY|==[0-9]+== ?ERROR)|Test unit written to|^artifact_prefix'
    rm -rf "$work"
done
