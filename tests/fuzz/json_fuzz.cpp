// The JSON reader and writer: any input either fails to parse or survives
// Write/Parse unchanged, and the writer's text is always safe to embed; the
// quick reader builds exactly the library's tree for whatever it accepts; a
// string literal is taken as written only when it is the writer's own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/json_fast.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace tarvo::fuzz {
namespace {

template <class J, class ParseFn>
void RoundTrip(const J& parsed, ParseFn parse) {
  const std::string once = json::Write(parsed);
  FUZZ_CHECK(SafeJsonText(once));
  auto again = parse(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(SameJson(parsed, *again));
  FUZZ_CHECK(json::Write(*again) == once);
}

// Whatever the quick reader takes, the library reads the same way.
template <class J>
void QuickAgrees(std::string_view in) {
  J quick;
  nlohmann::detail::json_sax_dom_parser<J> dom(quick, false);
  if (!json::FastSax(in, dom)) return;
  const J lib = J::parse(in, nullptr, false);
  FUZZ_CHECK(!lib.is_discarded());
  FUZZ_CHECK(SameJson(quick, lib, /*same_storage=*/true));
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  using namespace tarvo::fuzz;
  const std::string_view in = AsText(data, size);
  FUZZ_NO_THROW({
    // The input as one string value: invalid bytes come back as U+FFFD.
    const std::string w = json::Write(json::Json(std::string(in)));
    FUZZ_CHECK(SafeJsonText(w));
    auto back = json::Parse(w);
    FUZZ_CHECK(back.has_value() && back->is_string());
    FUZZ_CHECK(back->get_ref<const std::string&>() == ToValidUtf8(in));
    // The writer's literal passes as written; any literal that passes is the
    // writer's form of the string it reads as.
    FUZZ_CHECK(json::WrittenStringLength(w) == w.size());
    if (const size_t n = json::WrittenStringLength(in)) {
      auto lit = json::Parse(in.substr(0, n));
      FUZZ_CHECK(lit.has_value() && lit->is_string());
      FUZZ_CHECK(json::Quote(lit->get_ref<const std::string&>()) ==
                 in.substr(0, n));
    }

    QuickAgrees<json::Json>(in);
    QuickAgrees<json::Ordered>(in);

    // The input as a document, in both value kinds.
    auto sorted = json::Parse(in);
    auto ordered = json::ParseOrdered(in);
    FUZZ_CHECK(sorted.has_value() == ordered.has_value());
    if (sorted)
      RoundTrip(*sorted, [](std::string_view t) { return json::Parse(t); });
    if (ordered)
      RoundTrip(*ordered,
                [](std::string_view t) { return json::ParseOrdered(t); });
  });
  return 0;
}
