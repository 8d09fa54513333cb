#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvo {

// A failure crossing a module border: the message text shown to people or to
// the AI, and what the behaviour depends on beside it.
struct Failure {
  std::string message;
  bool fatal = false;  // retrying the same step cannot succeed
  // The close status of a WebSocket connection that ended with a close frame
  // received from the peer; 0 otherwise.
  int close_status = 0;
};

template <class T>
using StatusOr = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

inline std::unexpected<Failure> Fail(std::string message, bool fatal = false,
                                     int close_status = 0) {
  return std::unexpected<Failure>(
      Failure{std::move(message), fatal, close_status});
}

inline std::unexpected<Failure> Fail(Failure e) {
  return std::unexpected<Failure>(std::move(e));
}

// The system's text for an errno value ("No such file or directory").
inline std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// "op path: text" for a failed system call on a path ("open /x: ...").
inline std::string OsError(std::string_view op, std::string_view path,
                           int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

}  // namespace tarvo
