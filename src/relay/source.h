#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace tarvo::relay {

// The header through which the relay hands its own reading of a request's
// source to the MCP endpoint; whatever the client sent under it is replaced.
inline constexpr const char* kSourceHeader = "X-Tarvo-Source";

// The source address of a request (MCP calls and agent upgrades): the peer's
// host, or, behind a loopback or private-address proxy, the last element of
// the last X-Forwarded-For line if it is an IP address, in its usual form.
std::string SourceAddress(std::string_view remote_address,
                          const std::vector<std::string>& forwarded_for);
std::string SourceAddress(const net::HttpRequest& req);

// Counts what each source holds at once, up to a cap per source. An IPv6
// source counts by its /64, which one subscriber usually holds whole.
// Thread-safe.
class SourceCap {
 public:
  explicit SourceCap(size_t max);
  // A hold under `source` (as SourceAddress gives it), given back when its
  // last copy goes; null when the source holds `max` already.
  std::shared_ptr<void> Take(std::string_view source);

 private:
  struct Counts;
  const size_t max_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace tarvo::relay
