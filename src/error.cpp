#include "error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace gravlin {

Error Error::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return Error{fmt::format("{} (os error {})", text, code), {}};
}

Error Error::background_task_failed() { return Error{"background task failed", {}}; }

std::string Error::report() const {
  std::string out = fmt::format("Error: {}\n", message);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += fmt::format("    {}\n", causes.front());
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

}  // namespace gravlin
