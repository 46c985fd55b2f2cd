#!/usr/bin/env bash
# Idle, peak and after-flood VmRSS of the built speakd while 300 connections each send an
# unfinished 1 MiB header block (head_flood_bench.cpp), on loopback only; with another speakd
# binary, both in turn. Builds head_flood_bench (and speakd) in the build directory first;
# installs nothing.
# Usage: bench/head_flood/run.sh [build dir, default build/default] [connections, default 300]
#                                [another speakd binary to compare with]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
connections=${2:-300}
other=${3:-}

. bench/common/build.sh
bench_build "$build" head_flood_bench
subjects=("this=$build/src/speakd/speakd")
if [ -n "$other" ]; then subjects+=("other=$other"); fi
"$build/bench/head_flood/head_flood_bench" --connections "$connections" "${subjects[@]}"
