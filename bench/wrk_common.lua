-- What the load benchmark's wrk scripts share; each loads it first, from its
-- own directory:
--   dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "wrk_common.lua")
-- It numbers the threads (the global id in each thread, from 0; the threads
-- in `threads`) and writes the "BENCH ..." result line.

threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

-- One "BENCH key=value ..." line from wrk's summary and latency; issued and
-- exhausted are the cold script's (0 for the others).
function write_bench(summary, latency, issued, exhausted)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d status_errors=%d socket_errors=%d timeouts=%d issued=%d exhausted=%d\n",
    summary.requests, summary.duration, latency:percentile(50.0), latency:percentile(99.0),
    e.status, e.connect + e.read + e.write, e.timeout, issued, exhausted))
end
