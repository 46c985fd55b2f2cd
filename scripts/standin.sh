# Shell functions that start the local stand-in of the cloud speech service for scripts/run,
# scripts/try-examples and the checks of check-common.sh. Sourced, not run. Every wait is bounded.
# shellcheck shell=bash

# A fresh random key pair in SPEAKD_API_KEY and SPEAKD_SECRET_KEY (not exported): the stand-in
# accepts it, speakd and the example programs send it.
make_keys() {
  SPEAKD_API_KEY=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  SPEAKD_SECRET_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
}

# standin_start PROGRAM STATE_DIR SETTINGS LOG: PROGRAM (the stand-in) in the background on a free
# loopback port with the key pair above, its state in STATE_DIR. Its standard output, the settings
# alone (NAME=value lines, SPEAKD_CA_FILE last), goes to the file SETTINGS; its standard error to
# the file LOG, or to this script's with LOG "-". Waits up to ten seconds for the settings. Sets
# standin_pid; returns 1 when the stand-in did not start (it is not running then).
standin_pid=
standin_start() {
  local program=$1 state=$2 settings=$3 log=$4 _
  rm -f "$settings"
  if [ "$log" = - ]; then
    SPEAKD_API_KEY=$SPEAKD_API_KEY SPEAKD_SECRET_KEY=$SPEAKD_SECRET_KEY \
      "$program" --listen 127.0.0.1:0 --state-dir "$state" >"$settings" &
  else
    SPEAKD_API_KEY=$SPEAKD_API_KEY SPEAKD_SECRET_KEY=$SPEAKD_SECRET_KEY \
      "$program" --listen 127.0.0.1:0 --state-dir "$state" >"$settings" 2>"$log" &
  fi
  standin_pid=$!
  for _ in $(seq 100); do
    grep -q '^SPEAKD_CA_FILE=' "$settings" 2>/dev/null && return 0
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^SPEAKD_CA_FILE=' "$settings" 2>/dev/null && return 0
  kill -TERM "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  standin_pid=
  return 1
}

# standin_export SETTINGS: exports each NAME=value line of the file SETTINGS, as printed by the
# stand-in (values may hold spaces; nothing in them is expanded).
standin_export() {
  local line
  while IFS= read -r line; do
    case $line in SPEAKD_*=*) export "${line?}" ;; esac
  done <"$1"
}
