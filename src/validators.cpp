#include "validators.hpp"

#include <time.h>

#include <array>
#include <cstring>
#include <ctime>

namespace gravlin {
namespace {

// The quoted part of an entity tag, quotes included; `weak` says whether it
// had the W/ prefix. Nothing for a malformed tag.
std::optional<std::string_view> opaque_tag(std::string_view tag, bool& weak) {
  weak = tag.starts_with("W/");
  if (weak) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
  for (const char c : tag.substr(1, tag.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '"' || u < 0x21 || u == 0x7f) return std::nullopt;
  }
  return tag;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// strptime with `format` over the whole of `text`.
std::optional<std::int64_t> parse_with(const std::string& text, const char* format) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

bool is_entity_tag(std::string_view tag) {
  bool weak = false;
  return opaque_tag(tag, weak).has_value();
}

bool strong_etag_match(std::string_view a, std::string_view b) {
  bool weak_a = false, weak_b = false;
  const auto oa = opaque_tag(a, weak_a), ob = opaque_tag(b, weak_b);
  return oa && ob && !weak_a && !weak_b && *oa == *ob;
}

bool weak_etag_match(std::string_view a, std::string_view b) {
  bool weak_a = false, weak_b = false;
  const auto oa = opaque_tag(a, weak_a), ob = opaque_tag(b, weak_b);
  return oa && ob && *oa == *ob;
}

bool if_none_match_matches(std::string_view field, std::string_view etag) {
  if (etag.empty()) return false;
  if (trim_ows(field) == "*") return true;
  // A comma inside the quotes belongs to the tag: split only outside them.
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] == '"') quoted = !quoted;
    if (i == field.size() || (field[i] == ',' && !quoted)) {
      if (weak_etag_match(trim_ows(field.substr(start, i - start)), etag)) return true;
      start = i + 1;
    }
  }
  return false;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // Long enough for any of the forms; longer is none of them.
  if (text.empty() || text.size() > 40) return std::nullopt;
  const std::string s(text);
  if (s.ends_with(" GMT")) {
    if (auto t = parse_with(s, "%a, %d %b %Y %H:%M:%S GMT")) return t;  // IMF-fixdate
    if (auto t = parse_with(s, "%A, %d-%b-%y %H:%M:%S GMT")) return t;  // RFC 850
    return std::nullopt;
  }
  return parse_with(s, "%a %b %e %H:%M:%S %Y");  // asctime
}

std::string format_http_date(std::int64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::array<char, 40> buf;
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

}  // namespace gravlin
