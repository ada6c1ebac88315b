-- wrk script for the hot scenario: every request asks for a tile chosen
-- uniformly at random from a working set that the server has already cached.
--
-- Arguments (after "--"): <path list> <seed>
-- The list holds one request path per line. Prints one "BENCH ..." result line.

dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "wrk_common.lua")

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
  write_bench(summary, latency, 0, 0)
end
