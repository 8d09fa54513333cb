// Relay addresses from the command line or the relay's configuration: what
// BaseURL accepts is a bare origin of shell-inert characters, and canonical
// forms are fixed points.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "proto/code.h"

namespace tarvo::fuzz {
namespace {

const std::string kHostError = Fill(proto::kBaseURLHostError, {"--relay"});

void Check(std::string_view in) {
  auto url = proto::BaseURL(in);
  if (!url) {
    const std::string& m = url.error().message;
    FUZZ_CHECK(m == proto::kBaseURLError || m == kHostError ||
               m.starts_with("parse \""));
    return;
  }
  const std::string& u = *url;
  std::string_view rest;
  if (u.starts_with("https://")) {
    rest = std::string_view(u).substr(8);
  } else {
    FUZZ_CHECK(u.starts_with("http://"));
    rest = std::string_view(u).substr(7);
    bool loopback = false;
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"})
      if (rest.starts_with(host) &&
          (rest.size() == host.size() || rest[host.size()] == ':'))
        loopback = true;
    FUZZ_CHECK(loopback);
  }
  // Nothing but the authority: no path, user information, query or fragment.
  FUZZ_CHECK(!rest.empty());
  FUZZ_CHECK(rest.find_first_of("/?#@") == std::string_view::npos);
  FUZZ_CHECK(u.back() != '/');
  // The address is pasted into shells from the home page: nothing in it may
  // mean anything to a shell or to HTML.
  FUZZ_CHECK(std::all_of(rest.begin(), rest.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view(".-:[]").find(c) != std::string_view::npos;
  }));
  auto again = proto::BaseURL(u);
  FUZZ_CHECK(again.has_value() && *again == u);
}

}  // namespace
}  // namespace tarvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_NO_THROW(tarvo::fuzz::Check(tarvo::fuzz::AsText(data, size)));
  return 0;
}
