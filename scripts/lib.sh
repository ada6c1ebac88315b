# Shell helpers shared by the test scripts; source it after `cd` to the root.

# fail MESSAGE...: a failed check, kept in `failures` and said on stderr; the
# script goes on and decides at its end.
failures=()
fail() {
  failures+=("$*")
  echo "CHECK FAILED: $*" >&2
}

# log MESSAGE...: a progress line on stderr, "[TAG +SECONDSs] MESSAGE", TAG
# being $log_tag (the script's name unless it sets one).
log() { echo "[${log_tag:-${0##*/}} +${SECONDS}s] $*" >&2; }

# The figures a script reports in its summary: each logged as it is taken.
figures=()
figure() {
  figures+=("$*")
  log "$*"
}

# Servers of a test talk over loopback only, whatever proxy the environment
# names, and write plain, locale-independent text.
plain_loopback_env() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  export NO_COLOR=1 LC_ALL=C
}

# wait_http NAME PID URL LOG: until URL answers 200, while PID lives (15 s).
# Ends the script, with the last lines of LOG, when PID exits or time is up.
wait_http() {
  local name=$1 p=$2 url=$3 logfile=$4 me=${0##*/}
  for _ in $(seq 150); do
    if ! kill -0 "$p" 2>/dev/null; then
      echo "$me: $name exited during start-up; its log ($logfile):" >&2
      tail -n 20 "$logfile" >&2
      exit 1
    fi
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$url" || true) == 200 ]] && return 0
    sleep 0.1
  done
  echo "$me: $name did not answer $url within 15 s" >&2
  exit 1
}

# stop_pid PID: TERM, up to 5 s to exit, then KILL; reaps it. Nothing when it
# is already gone.
stop_pid() {
  local p=$1
  kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

# port_in_use PORT: whether something accepts on 127.0.0.1:PORT.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_listening NAME PORT PID LOG: until 127.0.0.1:PORT accepts, while PID
# lives (30 s). Returns 1, with LOG, when PID exits or time is up.
wait_listening() {
  local name=$1 port=$2 p=$3 logfile=$4
  for _ in $(seq 300); do
    if ! kill -0 "$p" 2>/dev/null; then
      echo "$name exited; its log ($logfile):" >&2
      cat "$logfile" >&2
      return 1
    fi
    port_in_use "$port" && return 0
    sleep 0.1
  done
  echo "$name did not listen on 127.0.0.1:$port" >&2
  return 1
}

# pick_port [TAKEN...]: a free port on 127.0.0.1, none of TAKEN (ports chosen
# already but not listening yet). Below the usual ephemeral range, so that no
# outgoing connection takes it first. Ends the script when none is found.
pick_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    if ! port_in_use "$p" && [[ " $* " != *" $p "* ]]; then
      echo "$p"
      return
    fi
  done
  echo "${0##*/}: no free port found" >&2
  exit 1
}

# start_origin NAME [TILE-ORIGIN OPTION...]: starts scripts/tile-origin.py on
# a free loopback port (log and port file $RUN/NAME.*), adds it to the
# caller's started_pids, waits until it answers, and sets origin_pid and
# ORIGIN (its base URL).
start_origin() {
  local name=$1
  shift
  python3 scripts/tile-origin.py --port-file "$RUN/$name.port" "$@" >"$RUN/$name.log" 2>&1 &
  origin_pid=$!
  started_pids+=("$origin_pid")
  for _ in $(seq 100); do
    [[ -s $RUN/$name.port ]] && break
    kill -0 "$origin_pid" 2>/dev/null || { cat "$RUN/$name.log" >&2; exit 1; }
    sleep 0.1
  done
  ORIGIN=http://127.0.0.1:$(<"$RUN/$name.port")
  wait_http "$name" "$origin_pid" "$ORIGIN/_counts" "$RUN/$name.log"
}
