#include "relay/source.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/text.h"

namespace tarvo::relay {
namespace {

// Private and loopback ranges whose X-Forwarded-For we trust: a proxy on the
// same host or network.
bool TrustedProxy(const boost::asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return TrustedProxy(
          boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    if (v6.is_loopback()) return true;
    return (v6.to_bytes()[0] & 0xFE) == 0xFC;  // fc00::/7
  }
  uint32_t v = a.to_v4().to_uint();
  return (v >> 24) == 127 || (v >> 24) == 10 || (v >> 20) == 0xAC1 ||
         (v >> 16) == 0xC0A8;
}

// What a cap counts a source under: the address, or an IPv6 address's /64.
std::string CapKey(std::string_view source) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(source, ec);
  if (ec || !a.is_v6()) return std::string(source);
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6)
        .to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

std::string SourceAddress(std::string_view remote,
                          const std::vector<std::string>& forwarded_for) {
  std::string host;
  if (remote.starts_with('[')) {
    auto end = remote.find("]:");
    if (end != std::string_view::npos) host = remote.substr(1, end - 1);
  } else if (auto colon = remote.rfind(':'); colon != std::string_view::npos) {
    host = remote.substr(0, colon);
    if (host.find(':') != std::string::npos) host.clear();  // too many colons
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || host.find('%') != std::string::npos) return host;
  if (TrustedProxy(addr) && !forwarded_for.empty()) {
    std::string_view last = forwarded_for.back();
    auto comma = last.rfind(',');
    if (comma != std::string_view::npos) last.remove_prefix(comma + 1);
    // Only an address counts: whatever else stands there would reach the
    // operator's console as it is. One written form per address.
    std::string element(TrimBlanks(last));
    auto forwarded = boost::asio::ip::make_address(element, ec);
    if (!ec && element.find('%') == std::string::npos)
      return forwarded.to_string();
  }
  return host;
}

std::string SourceAddress(const net::HttpRequest& req) {
  std::vector<std::string> xff;
  auto [first, last] = req.message().equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) xff.emplace_back(it->value());
  return SourceAddress(req.remote_address(), xff);
}

struct SourceCap::Counts {
  std::mutex mu;
  std::unordered_map<std::string, size_t> held;  // no entry: none
};

SourceCap::SourceCap(size_t max)
    : max_(max), counts_(std::make_shared<Counts>()) {}

std::shared_ptr<void> SourceCap::Take(std::string_view source) {
  std::string key = CapKey(source);
  {
    std::lock_guard lk(counts_->mu);
    auto [it, fresh] = counts_->held.try_emplace(key, 0);
    if (it->second >= max_) {
      if (fresh) counts_->held.erase(it);
      return nullptr;
    }
    ++it->second;
  }
  return std::shared_ptr<void>(counts_.get(),
                               [counts = counts_, key = std::move(key)](void*) {
                                 std::lock_guard lk(counts->mu);
                                 auto it = counts->held.find(key);
                                 if (--it->second == 0) counts->held.erase(it);
                               });
}

}  // namespace tarvo::relay
