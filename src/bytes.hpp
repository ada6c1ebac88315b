#pragma once

#include <memory>
#include <string>

namespace gravlin {

// Tile bytes, shared without copying between the store and the response.
using TileBytes = std::shared_ptr<const std::string>;

}  // namespace gravlin
