#!/usr/bin/env bash
# Start-up to accepting and idle VmRSS of the built speakd (startup_bench.cpp), on loopback only,
# each started with an empty environment; with another speakd binary, both side by side in
# interleaved rounds of one run. Builds startup_bench (and speakd) in the build directory first;
# installs nothing.
# Usage: bench/startup/run.sh [build dir, default build/default] [rounds, default 30]
#                             [another speakd binary to compare with]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
rounds=${2:-30}
other=${3:-}

. bench/common/build.sh
bench_build "$build" startup_bench
subjects=("this=$build/src/speakd/speakd")
if [ -n "$other" ]; then subjects+=("other=$other"); fi
"$build/bench/startup/startup_bench" --rounds "$rounds" "${subjects[@]}"
