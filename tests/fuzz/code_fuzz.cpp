// Session codes as the AI types them: NormalizeCode on any text, and the
// display and lower-case forms of a code made from the input's bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "proto/code.h"

namespace tarvo::fuzz {
namespace {

bool Canonical(std::string_view code) {
  if (code.size() != 16) return false;
  for (char c : code)
    if (proto::kCodeAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void Check(std::string_view in) {
  const auto [code, ok] = proto::NormalizeCode(in);
  if (!ok) {
    FUZZ_CHECK(code.empty());
  } else {
    FUZZ_CHECK(Canonical(code));
    // Canonical and display forms are fixed points.
    FUZZ_CHECK(proto::NormalizeCode(code) == std::make_pair(code, true));
    FUZZ_CHECK(proto::NormalizeCode(proto::FormatCode(code)) ==
               std::make_pair(code, true));
  }

  // A code drawn from the first ten bytes: its display form, lower-cased or
  // not, and with the rest of the input's separators between groups.
  std::array<unsigned char, 10> bytes{};
  for (size_t i = 0; i < bytes.size() && i < in.size(); ++i)
    bytes[i] = static_cast<unsigned char>(in[i]);
  const std::string r = proto::EncodeCode(bytes);
  FUZZ_CHECK(Canonical(r));
  const std::string shown = proto::FormatCode(r);
  FUZZ_CHECK(shown.size() == 19 && shown[4] == '-' && shown[9] == '-' &&
             shown[14] == '-');
  FUZZ_CHECK(proto::NormalizeCode(shown) == std::make_pair(r, true));
  FUZZ_CHECK(proto::NormalizeCode(AsciiLower(shown)) ==
             std::make_pair(r, true));
  std::string spaced;
  const std::string_view seps = " \t-";
  for (size_t i = 0; i < r.size(); ++i) {
    spaced += r[i];
    if (i + 10 < in.size())
      spaced += seps[static_cast<unsigned char>(in[i + 10]) % 3];
  }
  FUZZ_CHECK(proto::NormalizeCode(spaced) == std::make_pair(r, true));
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_NO_THROW(tarvo::fuzz::Check(tarvo::fuzz::AsText(data, size)));
  return 0;
}
