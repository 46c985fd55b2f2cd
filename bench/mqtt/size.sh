#!/usr/bin/env bash
# What one oversized say costs speakd's memory (size_bench.cpp), on loopback only: speakd's VmHWM
# and VmRSS idle and after a say of many MiB on hermes/tts/say, against the private mosquitto
# (MQTT 5) and against the same broker behind a front that speaks only MQTT 3.1.1.
# Needs mosquitto (scripts/install-deps --tests installs it); builds mqtt_size_bench (and speakd,
# the fake player) in the build directory first; installs nothing.
# Usage: bench/mqtt/size.sh [build dir, default build/default] [MiB, default 100] [another speakd]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
mib=${2:-100}

. bench/common/build.sh
bench_build "$build" mqtt_size_bench
echo "broker: $(/usr/sbin/mosquitto -h 2>/dev/null | head -1 || true)"
"$build/bench/mqtt/mqtt_size_bench" --mb "$mib"
if [ $# -ge 3 ]; then
  "$build/bench/mqtt/mqtt_size_bench" --mb "$mib" --speakd "$3"
fi
