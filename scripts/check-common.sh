# Shell functions shared by scripts/check-install and scripts/check-foreign. Sourced, not run.
# The sourcing script sets check_name (the prefix of its messages) and works from the top of the
# source tree. Every wait here is bounded, and what is started here is stopped on every exit.
# shellcheck shell=bash
check_name=${check_name:-check}
source scripts/mount-namespace.sh

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

say() { echo "$check_name: $*"; }
fail() { echo "$check_name: FAILED: $*" >&2; exit 1; }

# The Debian release number of a suite, as the package versions carry it (~deb12u1).
suite_number() {
  case $1 in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    *) fail "unknown suite $1" ;;
  esac
}

# The package sets of scripts/package: all of them under build/debs/ once that exists, else only
# Debian 12's from the per-preset build trees (build/package/ for amd64, build/armhf/).
debs_layout() {
  if [ -d build/debs ]; then echo debs; else echo trees; fi
}

# find_deb PACKAGE SUITE ARCH: prints the path of that package's .deb. Under build/debs/ a missing
# or doubled file is a failure (status 1); in the old layout a set it never had (Debian 13, arm64)
# prints nothing and returns 2, so the caller can say what it skipped.
find_deb() {
  local package=$1 suite=$2 arch=$3 n files=()
  n=$(suite_number "$suite")
  if [ "$(debs_layout)" = debs ]; then
    mapfile -t files < <(find build/debs -name "${package}_*~deb${n}u*_${arch}.deb" | sort)
    [ ${#files[@]} -eq 1 ] ||
      fail "want one ${package}_*~deb${n}u*_${arch}.deb under build/debs/, found ${#files[@]}"
    echo "${files[0]}"
    return 0
  fi
  local tree=
  if [ "$suite" = bookworm ]; then
    case $arch in
      amd64) tree=build/package ;;
      armhf) tree=build/armhf ;;
    esac
  fi
  [ -n "$tree" ] || return 2
  mapfile -t files < <(find "$tree" -maxdepth 1 -name "${package}_*_${arch}.deb" | sort)
  [ ${#files[@]} -eq 1 ] || fail "want one ${package}_*_${arch}.deb in $tree/, found ${#files[@]}"
  echo "${files[0]}"
}

# The upstream part of a package's version: 0.2.0 of 0.2.0-1~deb12u1.
upstream_version() {
  local v
  v=$(dpkg-deb --field "$1" Version)
  v=${v#*:}
  echo "${v%%-*}"
}

# The package names of a Depends field, without versions; of alternatives the first.
depends_names() {
  dpkg-deb --field "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' |
    grep -v '^$'
}

# The library names that differ between the suites: what speakd must depend on, what it must not.
libraries_of() {
  case $1 in
    bookworm) echo "libssl3 libcurl4" ;;
    trixie) echo "libssl3t64 libcurl4t64" ;;
  esac
}
# The libraries of the same name in both suites that speakd must depend on.
readonly common_libraries="libmosquitto1"

# check_library_depends SUITE ARCH SPEAKD_DEB: speakd's Depends names that suite's libraries and
# none of the other suite's.
check_library_depends() {
  local suite=$1 arch=$2 deb=$3 names want other
  names=$(depends_names "$deb")
  for want in $(libraries_of "$suite") $common_libraries; do
    grep -qx "$want" <<<"$names" ||
      fail "$suite $arch: speakd does not depend on $want: $(dpkg-deb --field "$deb" Depends)"
  done
  for other in bookworm trixie; do
    [ "$other" != "$suite" ] || continue
    for want in $(libraries_of "$other"); do
      ! grep -qx "$want" <<<"$names" ||
        fail "$suite $arch: speakd depends on $other's $want: $(dpkg-deb --field "$deb" Depends)"
    done
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# make_keys (a fresh key pair) and standin_start.
# shellcheck source=scripts/standin.sh
. "$(dirname "${BASH_SOURCE[0]}")/standin.sh"

# start_standin DIR: the host build's stand-in of the cloud service on a free loopback port, its
# state in DIR. Sets standin_pid and standin_settings (the NAME=VALUE lines speakd needs).
standin_settings=()
start_standin() {
  local dir=$1 program=build/default/src/standin/speech-cloud-standin
  [ -x "$program" ] || fail "$program is missing: build the default preset first"
  mkdir -p "$dir"
  standin_start "$program" "$dir/state" "$dir/settings" "$dir/log" ||
    { cat "$dir/log" >&2; fail "the stand-in did not start"; }
  mapfile -t standin_settings < <(grep -E '^SPEAKD_(TOKEN|TTS)_BASE_URL=' "$dir/settings")
  standin_ca=$(sed -n 's/^SPEAKD_CA_FILE=//p' "$dir/settings")
}

# stop_process PID: SIGTERM, up to five seconds to end, then SIGKILL and status 1. Empty PIDs
# are skipped.
stop_process() {
  local pid=$1 _
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -KILL "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || true
    return 1
  fi
  wait "$pid" 2>/dev/null || true
}

# http_status URL: the status code of a GET (000 when nothing answers), at most two seconds.
http_status() {
  curl -s -o /dev/null --max-time 2 -w '%{http_code}' "$1" || true
}

# speak_hello PORT LOG COMMAND...: starts COMMAND (a speakd listening on 127.0.0.1:PORT) in the
# background, waits up to ten seconds for its 404 off "/", asks it to say "hello" and wants "ok";
# then SIGTERM must end it. The output of speakd goes to LOG and is shown when something fails.
speakd_pid=
speak_hello() {
  local port=$1 log=$2 status='' answer _
  shift 2
  "$@" >"$log" 2>&1 &
  speakd_pid=$!
  for _ in $(seq 100); do
    status=$(http_status "http://127.0.0.1:$port/not-here")
    [ "$status" != 000 ] && break
    kill -0 "$speakd_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$status" != 404 ]; then
    cat "$log" >&2
    fail "speakd answered '$status' on /not-here instead of 404"
  fi
  answer=$(curl -sS --max-time 20 'http://127.0.0.1:'"$port"'/?q=hello' || true)
  if [ "$answer" != ok ]; then
    cat "$log" >&2
    fail "speakd answered '$answer' to ?q=hello instead of ok"
  fi
  stop_process "$speakd_pid" || { cat "$log" >&2; fail "speakd did not end on SIGTERM"; }
  speakd_pid=
}

# overlay_root LOWER DIR: DIR/root becomes a writable throw-away view of the root LOWER (changes go
# to DIR/upper), so the cached root stays as debootstrap made it. Only inside a private mount
# namespace (unshare -m): the mount ends with it.
overlay_root() {
  local lower=$1 dir=$2
  mkdir -p "$dir/upper" "$dir/overlay-work" "$dir/root"
  mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/overlay-work" "$dir/root"
}

# mount_chroot_fs ROOT: what programs run in a chroot need: /proc, a read-only /sys, a small /dev
# of the host's harmless nodes, an empty /tmp and the name server settings. Only inside a private
# mount namespace.
mount_chroot_fs() {
  local r=$1 n
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount --make-rslave "$r/sys"
  mount -o remount,bind,ro "$r/sys" 2>/dev/null || true
  mount -t tmpfs -o mode=755,nosuid,size=1m checkdev "$r/dev"
  for n in null zero full random urandom tty; do
    : >"$r/dev/$n"
    mount --bind "/dev/$n" "$r/dev/$n"
  done
  mkdir -p "$r/dev/pts" "$r/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
  ln -s pts/ptmx "$r/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev checkshm "$r/dev/shm"
  ln -s /proc/self/fd "$r/dev/fd"
  ln -s /proc/self/fd/0 "$r/dev/stdin"
  ln -s /proc/self/fd/1 "$r/dev/stdout"
  ln -s /proc/self/fd/2 "$r/dev/stderr"
  mount -t tmpfs -o mode=1777,nosuid,nodev checktmp "$r/tmp"
  rm -f "$r/etc/resolv.conf"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || : >"$r/etc/resolv.conf"
}

# begin_work: a work directory in build/ (overlays need a real file system under them), removed on
# exit together with the stand-in.
work=
begin_work() {
  trap end_work EXIT
  mkdir -p build
  work=$(mktemp -d "$PWD/build/$check_name.XXXXXX")
}
end_work() {
  stop_process "$standin_pid" || true
  if [ -n "$work" ]; then "${sudo[@]}" rm -rf "$work"; fi
}

# in_namespace ARGS...: this script again as root in a private mount namespace, "--inside ARGS".
# The stand-in's settings and the key pair go in the environment, not on the command line, which
# every process can read; take_inside_environment takes them back.
in_namespace() {
  "${sudo[@]}" env CHECK_STANDIN_CA="$standin_ca" SPEAKD_API_KEY="$SPEAKD_API_KEY" \
    SPEAKD_SECRET_KEY="$SPEAKD_SECRET_KEY" \
    CHECK_STANDIN_SETTINGS="$(printf '%s\n' "${standin_settings[@]}")" \
    unshare -m --propagation "$(mount_propagation)" -- "$0" --inside "$@"
}
take_inside_environment() {
  standin_ca=$CHECK_STANDIN_CA
  mapfile -t standin_settings <<<"$CHECK_STANDIN_SETTINGS"
}
