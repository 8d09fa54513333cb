// The option parser on argument lists cut from the input at NUL bytes (an
// argument cannot hold one). Parse never throws, prints exactly what its
// outcome promises, stops where the options end, and stores values as given.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "fuzz_check.h"

namespace tarvo::fuzz {
namespace {

struct Options {
  std::ostringstream out;
  FlagSet set{"fz", out};
  std::string* s = set.String("s", "def", "a string");
  std::string* listen = set.String("listen", "", "another string");
  bool* b = set.Bool("b", false, "a boolean");
  bool* v = set.Bool("v", true, "a boolean, true by default");
  Duration* d = set.DurationVar("d", std::chrono::seconds(90), "a duration");
  int64_t* n = set.Int("n", 0, "an integer");

  std::string Usage() const { return "Usage of fz:\n" + set.Defaults(); }
};

StatusOr<FlagSet::Outcome> Run(Options& o, const std::vector<std::string>& args) {
  StatusOr<FlagSet::Outcome> r = FlagSet::Outcome::kParsed;
  FUZZ_NO_THROW(r = o.set.Parse(args));
  return r;
}

void CheckList(const std::vector<std::string>& args) {
  Options o;
  auto r = Run(o, args);
  if (!r) {
    FUZZ_CHECK(!r.error().message.empty());
    FUZZ_CHECK(o.out.str() == r.error().message + "\n" + o.Usage());
    return;
  }
  if (*r == FlagSet::Outcome::kHelp) {
    FUZZ_CHECK(o.out.str() == o.Usage());
    return;
  }
  FUZZ_CHECK(o.out.str().empty());
  // What is left is the input's tail, and it starts with a non-option unless
  // "--" ended the options.
  const auto& rest = o.set.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  const size_t used = args.size() - rest.size();
  for (size_t i = 0; i < rest.size(); ++i)
    FUZZ_CHECK(rest[i] == args[used + i]);
  if (!rest.empty() && !(used > 0 && args[used - 1] == "--")) {
    FUZZ_CHECK(rest[0].size() < 2 || rest[0][0] != '-');
  }
}

void CheckValue(const std::string& value) {
  {
    Options o;
    auto r = Run(o, {"--s=" + value});
    FUZZ_CHECK(r && *r == FlagSet::Outcome::kParsed && *o.s == value);
  }
  {
    Options o;
    auto r = Run(o, {"-s", value, "tail"});
    FUZZ_CHECK(r && *r == FlagSet::Outcome::kParsed && *o.s == value);
    FUZZ_CHECK(o.set.Args() == std::vector<std::string>{"tail"});
  }
  {
    Options o;
    if (auto r = Run(o, {"-b=" + value}); r) {
      const bool truthy = value == "1" || value == "t" || value == "T" ||
                          value == "true" || value == "TRUE" || value == "True";
      FUZZ_CHECK(*o.b == truthy);
    }
  }
  {
    // An accepted integer reads back the same from its decimal form.
    Options o;
    if (auto r = Run(o, {"-n", value}); r) {
      Options again;
      FUZZ_CHECK(Run(again, {"-n=" + std::to_string(*o.n)}).has_value());
      FUZZ_CHECK(*again.n == *o.n);
    }
  }
  {
    // An accepted duration reads back the same from its printed form.
    Options o;
    if (auto r = Run(o, {"--d=" + value}); r) {
      Options again;
      FUZZ_CHECK(Run(again, {"-d", FormatDuration(*o.d)}).has_value());
      FUZZ_CHECK(*again.d == *o.d);
    }
  }
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tarvo::fuzz::AsText(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      args.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  tarvo::fuzz::CheckList(args);
  tarvo::fuzz::CheckValue(args.front());
  return 0;
}
