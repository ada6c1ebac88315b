// Percent-decoding of a path segment and the UTF-8 check that follows it in
// the router.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "server/routes.hpp"
#include "util/utf8.hpp"

namespace {

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789aBcDeF";  // both cases decode
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string decoded = gravlin::percent_decode(input);
  FUZZ_CHECK(decoded.size() <= input.size());
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == input);
  FUZZ_CHECK(gravlin::percent_decode(percent_encode(input)) == input);

  const bool valid = gravlin::is_valid_utf8(decoded);
  if (is_ascii(decoded)) FUZZ_CHECK(valid);
  if (valid) {
    // Bytes that never occur in UTF-8.
    for (const char ch : decoded) {
      const auto c = static_cast<unsigned char>(ch);
      FUZZ_CHECK(c != 0xc0 && c != 0xc1 && c < 0xf5);
    }
    // Well-formed text stays well-formed around a split between characters
    // and when doubled; cutting inside a character breaks it.
    FUZZ_CHECK(gravlin::is_valid_utf8(decoded + decoded));
    if (!decoded.empty() && static_cast<unsigned char>(decoded.back()) >= 0x80) {
      FUZZ_CHECK(!gravlin::is_valid_utf8(std::string_view(decoded).substr(0, decoded.size() - 1)));
    }
  }
  return 0;
}
