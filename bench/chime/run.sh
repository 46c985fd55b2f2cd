#!/usr/bin/env bash
# The chime's cost (chime_bench.cpp), on loopback only: the median and p99 time from a speak
# request to the start of its text's player, with a fake cloud that takes 300 ms, with and without
# SPEAKD_CHIME, for a chime shorter than the synthesis and one longer.
# Builds chime_bench (and speakd, the fake player, the chime) in the build directory first;
# installs nothing.
# Usage: bench/chime/run.sh [build dir, default build/default] [requests, default 50]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
requests=${2:-50}

. bench/common/build.sh
bench_build "$build" chime_bench
"$build/bench/chime/chime_bench" --requests "$requests"
