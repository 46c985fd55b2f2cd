#!/usr/bin/env bash
# Heap peak of SpeechToText recognising 10 MiB of audio against the fake cloud, measured by
# valgrind's massif (useful heap plus allocator overhead, the largest of all snapshots). Three runs:
# an empty source (what the HTTP and TLS machinery hold), 10485760 bytes from a file (a stream
# that can seek, so the Base64 text is reserved at its exact size) and 10485760 bytes from a
# generated stream that cannot seek (the Base64 text grows as it is read).
# The fake cloud runs in a child process that massif does not follow, so only the client's memory
# is counted. Needs valgrind (Debian package valgrind); builds bench/asr_memory on its own.
# Usage: bench/asr_memory/run.sh [build dir, default build/asr_memory]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/asr_memory}
command -v valgrind >/dev/null || { echo "asr_memory: needs valgrind" >&2; exit 1; }
cmake -S bench/asr_memory -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target asr_memory >/dev/null
program=$build/speakd/bench/asr_memory/asr_memory  # the project adds this folder as its own

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
# 10485760 bytes in Base64: 13981016 characters, held once as the text and once in the body.
base64=13981016
echo "expected at the peak for 10 MiB: Base64 text + body = 2 x $base64 bytes = $(mib $((2 * base64))) MiB, plus the empty run"
for run in "file 0" "file 10485760" "stream 10485760"; do
  read -r mode bytes <<<"$run"
  out=$tmp/massif.$mode.$bytes
  valgrind --tool=massif --trace-children=no --massif-out-file="$out" \
    "$program" "$mode" "$bytes" >"$tmp/stdout" 2>"$tmp/stderr" ||
    { cat "$tmp/stdout" "$tmp/stderr" >&2; exit 1; }
  peak=$(awk -F= '/^mem_heap_B=/ { h = $2 } /^mem_heap_extra_B=/ { if (h + $2 > max) max = h + $2 }
                  END { print max + 0 }' "$out")
  printf '%-6s %8s bytes: peak heap %9s bytes = %6s MiB\n' "$mode" "$bytes" "$peak" "$(mib "$peak")"
done
