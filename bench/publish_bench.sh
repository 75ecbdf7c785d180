#!/usr/bin/env bash
# The publishing benchmark at full scale: builds the Release build build/publish-rel, then
# publishes a 2 GB, 100,000-resource sample release and the next one with diffs against it.
# Needs about 7 GB in $TMPDIR (two builds and the tree). Override the scale with
# ASHKARRA_PUBLISH_BENCH_MB and ASHKARRA_PUBLISH_BENCH_RESOURCES.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/publish-rel"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target ashkarra-publish publish_bench
export ASHKARRA_PUBLISH_BENCH_MB="${ASHKARRA_PUBLISH_BENCH_MB:-2048}"
export ASHKARRA_PUBLISH_BENCH_RESOURCES="${ASHKARRA_PUBLISH_BENCH_RESOURCES:-100000}"
exec "$build/bin/publish_bench" --benchmark_counters_tabular=true "$@"
