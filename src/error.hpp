// Errors are values: every fallible operation returns Result<T>, holding either
// its value or an Error with a human-readable message and, optionally, the
// messages of the underlying causes (outermost first).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gravlin {

struct [[nodiscard]] Error {
  std::string message;
  std::vector<std::string> causes;

  // An operating-system error: "<strerror text> (os error <code>)".
  static Error from_errno(int code);
  // The error given to a task whose job on the blocking pool ended abnormally.
  static Error background_task_failed();

  // The start-up failure report: "Error: <message>" and, with causes, a blank
  // line, "Caused by:" and the causes (numbered when there are two or more).
  std::string report() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Returns an unexpected Error with the given message.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

}  // namespace gravlin
