// What one fetch of a tile from a layer's sources came to, handed from the
// upstream wing to the tile route and to every request that waited for the
// same fetch.
#pragma once

#include <optional>

#include "bytes.hpp"
#include "error.hpp"
#include "outcome.hpp"
#include "validators.hpp"

namespace gravlin {

// What asking a layer's sources for a missing or expired tile came to, the
// store included. Shared by every request that waited for the same fetch.
struct Fetched {
  // Miss or Fallback (with `tile`), NotFound (the primary source has no such
  // tile) or Unavailable (no source gave the tile).
  Outcome outcome = Outcome::Unavailable;
  TileBytes tile;
  // Unavailable: why (the primary's error), when known.
  std::optional<Error> error;
  // Miss or Fallback: the tile could not be stored (it is answered all the
  // same).
  bool store_failed = false;
  // Miss: the primary source answered 304 to a conditional refresh; `tile`
  // is the stored copy, whose row was renewed instead of a store.
  bool not_modified = false;
  // Miss: the primary source's validators of the tile (empty where it sent
  // none).
  Validators validators;

  bool has_tile() const { return outcome == Outcome::Miss || outcome == Outcome::Fallback; }
};

}  // namespace gravlin
