-- wrk script for the cold scenario: every request asks for a tile that no
-- request of this run asked the server for before. Each thread walks its own
-- share of a slice of the path list, in order, at most once.
--
-- Arguments (after "--"): <path list> <first line, 1-based> <line count> <thread count>
-- Prints one "BENCH ..." result line; exhausted=1 means a thread ran out of
-- paths before the end of the run, so later requests were repeats and the
-- result is not a cold one.

dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "wrk_common.lua")

local requests = {}
local next_request = 1
issued = 0
exhausted = 0

function init(args)
  local first, count, nthreads = tonumber(args[2]), tonumber(args[3]), tonumber(args[4])
  local share = math.floor(count / nthreads)
  local lo = first + id * share
  local hi = lo + share - 1
  local n = 0
  for path in io.lines(args[1]) do
    n = n + 1
    if n > hi then break end
    if n >= lo then requests[#requests + 1] = wrk.format("GET", path) end
  end
  if #requests == 0 then
    error("no paths in lines " .. lo .. ".." .. hi .. " of " .. args[1])
  end
end

function request()
  local r = requests[next_request]
  if r == nil then
    exhausted = 1
    return requests[#requests]
  end
  next_request = next_request + 1
  issued = issued + 1
  return r
end

function done(summary, latency, _)
  local issued_total, exhausted_any = 0, 0
  for _, t in ipairs(threads) do
    issued_total = issued_total + t:get("issued")
    exhausted_any = math.max(exhausted_any, t:get("exhausted"))
  end
  write_bench(summary, latency, issued_total, exhausted_any)
end
