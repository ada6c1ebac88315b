/*
 * Formats the --version line, adding the commit in parentheses only when commit() is non-empty.
 */
#include "version.hpp"

#include <fmt/format.h>

namespace gravlin {

std::string version_line(std::string_view program) {
  if (commit().empty()) return fmt::format("{} {}", program, version());
  return fmt::format("{} {} (commit {})", program, version(), commit());
}

}  // namespace gravlin
