// Small text helpers shared by the parsers (configuration, log filter,
// router, bind address, HTTP client). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gravlin {

// `s` without leading and trailing characters from `chars`.
std::string_view trim(std::string_view s, std::string_view chars = " \t\r\n");

// True when `s` begins with `prefix`, ASCII letters of `s` compared without
// case. REQUIRES: `prefix` is lower-case.
bool starts_with_nocase(std::string_view s, std::string_view prefix);

// A non-empty run of decimal digits with a value of at most `max`; nothing
// for anything else (a sign, a space, an empty text, an overflow).
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace gravlin
