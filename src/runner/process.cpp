#include "runner/process.h"

#include <charconv>

namespace tarvo::runner {

std::string ExitStatusText(uint32_t code) {
  char digits[16];
  bool hex = code >= 65536;
  auto end = std::to_chars(digits, digits + sizeof digits, code, hex ? 16 : 10);
  return std::string(hex ? "exit status 0x" : "exit status ") +
         std::string(digits, end.ptr);
}

}  // namespace tarvo::runner
