-- wrk script for the hot scenario: every request asks for a tile chosen
-- uniformly at random from a working set that the server has already cached.
--
-- Arguments (after "--"): <path list> <seed>
-- The list holds one request path per line. Prints one "BENCH ..." result line.

local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

local requests = {}

function init(args)
  for path in io.lines(args[1]) do
    requests[#requests + 1] = wrk.format("GET", path)
  end
  if #requests == 0 then
    error("empty path list " .. args[1])
  end
  math.randomseed(tonumber(args[2]) + 7919 * id)
end

function request()
  return requests[math.random(#requests)]
end

function done(summary, latency, _)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d status_errors=%d socket_errors=%d timeouts=%d issued=0 exhausted=0\n",
    summary.requests, summary.duration, latency:percentile(50.0), latency:percentile(99.0),
    e.status, e.connect + e.read + e.write, e.timeout))
end
