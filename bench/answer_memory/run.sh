#!/usr/bin/env bash
# speakd's memory while an endless synthesis answer is read up to the body cap, and after the
# failure, beside its idle figure (answer_memory_bench.cpp), on loopback only; with other speakd
# binaries (NAME=PATH), each measured alike in the same run. Builds answer_memory_bench (and
# speakd) in the build directory first; installs nothing.
# Usage: bench/answer_memory/run.sh [build dir, default build/default] [NAME=PATH...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
shift || true

. bench/common/build.sh
bench_build "$build" answer_memory_bench
"$build/bench/answer_memory/answer_memory_bench" "this=$build/src/speakd/speakd" "$@"
