#pragma once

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

}  // namespace tarvo::relay
