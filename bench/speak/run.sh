#!/usr/bin/env bash
# The speak route's benchmark (speak_bench.cpp), on loopback only: the median and p99 time of one
# speak request through the built speakd beside the same work done directly (goal: within 1.5x)
# and beside a phrase-cache hit and miss of a second speakd, then 1000 callers queued on the request lock at once (goal: speakd's VmHWM under 64 MiB).
# Builds speak_bench (and speakd, the fake player) in the build directory first; installs nothing.
# Usage: bench/speak/run.sh [build dir, default build/default] [requests, default 1000]
#                           [callers, default 1000]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
requests=${2:-1000}
callers=${3:-1000}

. bench/common/build.sh
bench_build "$build" speak_bench
"$build/bench/speak/speak_bench" --requests "$requests" --callers "$callers"
