# Sourced by the run scripts of the benchmarks that come with the tests, from the source tree's
# top. bench_build BUILD TARGET configures BUILD (RelWithDebInfo) unless it is already, builds
# TARGET in it (with speakd and the stand-in player it starts), and prints what the figures
# belong to: the machine, the build and the date.
bench_build() {
  local build=$1 target=$2
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target "$target" -j "$(nproc)" >/dev/null
  echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(uname -srm)"
  echo "build: $build ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt"))"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
}
