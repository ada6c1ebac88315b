// URL template expansion: the first nine bytes give z, x and y, the rest is
// the template.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "upstream/upstream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::uint8_t z = data[0];
  std::uint32_t x = 0, y = 0;
  std::memcpy(&x, data + 1, 4);
  std::memcpy(&y, data + 5, 4);
  const std::string_view tmpl(reinterpret_cast<const char*>(data + 9), size - 9);

  const std::string url = gravlin::expand_url(tmpl, {z, x, y});
  // Digits cannot form a placeholder, so none survives expansion.
  for (const std::string_view placeholder : {"{z}", "{x}", "{y}"}) {
    FUZZ_CHECK(url.find(placeholder) == std::string::npos);
  }
  // Each placeholder (3 bytes) becomes at most 10 digits.
  FUZZ_CHECK(url.size() <= tmpl.size() + (tmpl.size() / 3) * 7);
  if (tmpl.find('{') == std::string_view::npos) FUZZ_CHECK(url == tmpl);
  return 0;
}
