/*
 * Text helpers over string_view that allocate nothing.
 */
#include "util/text.hpp"

#include <algorithm>

namespace gravlin {

std::string_view trim(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::ranges::equal(s.substr(0, prefix.size()), prefix, [](char a, char b) {
           // Only `s` is lowered, by adding 32 to 'A'..'Z', hence the lower-case prefix required.
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
         });
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Stops before v * 10 + d would exceed max, and checking d > max first keeps max - d from
    // wrapping. With max 255 and v 25, d 5 passes (249 / 10 = 24 is not below 25... 250 / 10 = 25)
    // and d 6 fails (249 / 10 = 24).
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace gravlin
