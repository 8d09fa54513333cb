#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarvo {

// A failure crossing a module border: the message text shown to people or to
// the AI, and flags where the behaviour depends on the kind of failure.
struct Error {
  std::string message;
  bool fatal = false;  // retrying the same step cannot succeed
  int code = 0;        // optional machine-readable detail (e.g. a WebSocket close status)
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, bool fatal = false,
                                   int code = 0) {
  return std::unexpected<Error>(Error{std::move(message), fatal, code});
}

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace tarvo
