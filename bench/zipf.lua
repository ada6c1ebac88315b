-- wrk script for the zipf scenario: every request asks for a tile drawn from
-- a Zipf law over a fixed list of tiles, as real map traffic is: the tile of
-- rank k (its line in the list) is asked with a weight of 1 / k^s. The draws
-- come from a fixed seed, so every server gets the same sequence per thread.
--
-- Arguments (after "--"): <path list> <tile count> <exponent s> <seed>
-- The first <tile count> lines of the list are the tiles. Prints one
-- "BENCH ..." result line.

dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "") .. "wrk_common.lua")

local requests = {}
local cdf = {}
local n = 0

function init(args)
  local count, s, seed = tonumber(args[2]), tonumber(args[3]), tonumber(args[4])
  for path in io.lines(args[1]) do
    if #requests >= count then break end
    requests[#requests + 1] = wrk.format("GET", path)
  end
  n = #requests
  if n == 0 then
    error("empty path list " .. args[1])
  end
  -- Cumulative weights, normalised to 1.
  local total = 0
  for k = 1, n do
    total = total + 1 / k ^ s
    cdf[k] = total
  end
  for k = 1, n do cdf[k] = cdf[k] / total end
  cdf[n] = 1
  math.randomseed(seed + 7919 * id)
end

-- The smallest rank whose cumulative weight reaches u.
local function rank(u)
  local lo, hi = 1, n
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    if cdf[mid] < u then lo = mid + 1 else hi = mid end
  end
  return lo
end

function request()
  return requests[rank(math.random())]
end

function done(summary, latency, _)
  write_bench(summary, latency, 0, 0)
end
