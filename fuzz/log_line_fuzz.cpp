// The log-line escaper: a message and field values from the input must not
// be able to end the line, emit a control character or terminal sequence, or
// make a quoted value ambiguous.
//
// Input: one byte splitting the rest into the message and a text value; the
// message also serves as a display value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "log.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses the escaping of a quoted text value; nothing when the text holds
// a form the escaper never writes.
std::optional<std::string> unescape_quoted(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') return std::nullopt;  // an unescaped quote would end the value
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {  // \u{80} .. \u{9f}: a C1 control, two bytes in UTF-8
        if (s.substr(i + 1, 1) != "{" || i + 4 >= s.size() || s[i + 4] != '}') return std::nullopt;
        const int hi = hex_digit(s[i + 2]), lo = hex_digit(s[i + 3]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += '\xc2';
        out += static_cast<char>(hi * 16 + lo);
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = data[0] <= rest.size() ? data[0] : rest.size();
  const std::string_view message = rest.substr(0, cut);
  const std::string_view value = rest.substr(cut);

  namespace log = gravlin::log;
  const auto time = std::chrono::system_clock::time_point{};
  const log::Field fields[] = {log::display("d", message), log::text("t", value)};
  const std::string line =
      log::format_line(time, log::Level::Warn, log::kRoutes, message, fields, false);

  FUZZ_CHECK(line.ends_with('\n'));
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    const auto next = static_cast<unsigned char>(line[i + 1]);
    FUZZ_CHECK(!(c == 0xc2 && next >= 0x80 && next <= 0x9f));
  }

  // The text value is the last field: between ` t="` and the closing quote
  // before the line feed, and it reads back as given.
  const std::string_view view(line);
  const std::string_view quoted = view.substr(0, view.size() - 2);
  const std::size_t open = quoted.rfind(" t=\"");
  FUZZ_CHECK(open != std::string_view::npos && view.ends_with("\"\n"));
  const auto back = unescape_quoted(quoted.substr(open + 4));
  FUZZ_CHECK(back && *back == value);
  return 0;
}
