#!/usr/bin/env bash
# The broker road's benchmark (mqtt_bench.cpp), on loopback only, against a private mosquitto
# broker: the median and p99 time from a publish on hermes/tts/say to the start of the player,
# after a pause and right on the previous sayFinished, beside the same text by GET /?q= after the
# same pause (interleaved rounds); then a number of says published at once, waited for (at most 5
# minutes), checked to be spoken in publish order, with speakd's VmHWM.
# Needs mosquitto (scripts/install-deps --tests installs it); builds mqtt_bench (and speakd, the fake
# player) in the build directory first; installs nothing.
# Usage: bench/mqtt/run.sh [build dir, default build/default] [rounds, default 10]
#                          [samples a round, default 50] [says, default 1000]
#                          [pause in ms, default 250]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
rounds=${2:-10}
per_round=${3:-50}
says=${4:-1000}
pause_ms=${5:-250}

. bench/common/build.sh
bench_build "$build" mqtt_bench
echo "broker: $(/usr/sbin/mosquitto -h 2>/dev/null | head -1 || true)"
"$build/bench/mqtt/mqtt_bench" --rounds "$rounds" --per-round "$per_round" --says "$says" \
  --pause-ms "$pause_ms"
