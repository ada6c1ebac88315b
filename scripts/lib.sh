# Shell helpers shared by the test scripts; source it after `cd` to the root.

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
