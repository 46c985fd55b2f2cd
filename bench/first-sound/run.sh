#!/usr/bin/env bash
# Time to first sound (first_sound_bench.cpp), on loopback only: the median and p90 time from a
# speak request to the first sound of its speech and to its end, played by the real mplayer into
# a FIFO the bench reads as a sound card, against a fake cloud that answers after 150 ms + 2 ms a
# byte of the text and sends at 1 MB/s; for one synthesis, SPEAKD_SPLIT=sentences, the same with
# SPEAKD_CHIME, and SPEAKD_FALLBACK=espeak-ng with the cloud down (a mode the speakd does not
# support is reported and left out).
# Builds first_sound_bench (and speakd, the chime) in the build directory first; installs nothing.
# Needs mplayer, espeak-ng and lame in PATH (Debian packages mplayer, espeak-ng, lame).
# Usage: bench/first-sound/run.sh [build dir, default build/default] [first_sound_bench options]
#   e.g. bench/first-sound/run.sh build/default --rounds 3 --modes one,pieces
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
shift || true

for program in mplayer espeak-ng lame; do
  command -v "$program" >/dev/null || { echo "$0: $program not found in PATH (install $program)" >&2; exit 1; }
done
. bench/common/build.sh
bench_build "$build" first_sound_bench
"$build/bench/first-sound/first_sound_bench" "$@"
