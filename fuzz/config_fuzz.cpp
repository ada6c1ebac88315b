// The configuration loader on arbitrary text, as load_config hands it over
// once the file is read: only well-formed UTF-8 reaches the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "config.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!gravlin::is_valid_utf8(text)) return 0;
  const auto config = gravlin::parse_config(text);
  if (config) {
    FUZZ_CHECK(!config->layers.empty());
    for (const auto& [name, layer] : config->layers) {
      // Path helpers run on every layer name at start-up.
      FUZZ_CHECK(config->layer_db_path(name).ends_with("meta.db"));
    }
  } else {
    const std::string_view message = config.error().message;
    FUZZ_CHECK(message.starts_with("Failed to parse config: ") ||
               message == "Config must define at least one [[layers]] entry");
  }
  return 0;
}
