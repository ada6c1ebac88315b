// Pieces of configuration files for tests that run the binary.
#pragma once

#include <string_view>

namespace gravlin::test {

// A complete [seed] table: read and checked at start-up, otherwise unused.
inline constexpr std::string_view kSeedTable = R"([seed]
min_zoom = 0
max_zoom = 1
min_lat = 0
max_lat = 1
min_lon = 0
max_lon = 1
parallelism = 1
delay_ms = 0
)";

}  // namespace gravlin::test
