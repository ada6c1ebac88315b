// Errors are values: every fallible operation returns Result<T>, holding either
// its value or an Error with a human-readable message and, optionally, the
// messages of the underlying causes (outermost first).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// std::expected<T, Error> that the compiler insists on being looked at: a
// call whose Result is dropped without a (void) cast is a warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Returns an unexpected Error with the given message.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

// The error of a failed result, moved out, for returning it from a function
// whose value type differs: `if (!r) return pass_error(r);`.
// REQUIRES: !r.
template <class T>
std::unexpected<Error> pass_error(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace gravlin
