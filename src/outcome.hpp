// How the tile route came by its answer: a plain value that the metrics, the
// access log and the upstream wing share.
#pragma once

#include <cstdint>

namespace gravlin {

// How the tile route came by its answer, for the access log and the
// metrics. Answers of other routes are Outcome::None.
enum class Outcome : std::uint8_t {
  None,
  Hit,            // a fresh copy from the cache
  Miss,           // fetched from the primary source
  Stale,          // an earlier copy, the sources having failed or said 404
  Fallback,       // fetched from the fallback source
  NotFound,       // 404: the primary source has no such tile and there is no copy
  BadRequest,     // 400: the tile path did not check
  InternalError,  // 500: the layer's database failed
  Unavailable,    // 503: no source answered and there is no copy
};

}  // namespace gravlin
