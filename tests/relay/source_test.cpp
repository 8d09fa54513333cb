// The source address of a request, and when X-Forwarded-For counts.

#include "relay/source.h"

#include <gtest/gtest.h>

namespace tarvo::relay {
namespace {

TEST(SourceAddress, Rows) {
  struct Row {
    const char* remote;
    std::vector<std::string> xff;
    const char* want;
  } rows[] = {
      // public peers: X-Forwarded-For ignored
      {"203.0.113.9:5000", {"1.2.3.4"}, "203.0.113.9"},
      {"172.32.0.1:5000", {"1.2.3.4"}, "172.32.0.1"},
      {"11.0.0.1:5000", {"1.2.3.4"}, "11.0.0.1"},
      {"[2001:db8::1]:443", {"1.2.3.4"}, "2001:db8::1"},
      {"[fe80::1]:443", {"1.2.3.4"}, "fe80::1"},
      {"[::ffff:8.8.8.8]:80", {"1.2.3.4"}, "::ffff:8.8.8.8"},
      // loopback and private peers: last element of the last line
      {"127.0.0.1:5000",
       {"1.1.1.1, 2.2.2.2", "3.3.3.3 ,\t4.4.4.4 "},
       "4.4.4.4"},
      {"127.8.9.10:5000", {"9.9.9.9"}, "9.9.9.9"},
      {"10.1.2.3:1", {"9.9.9.9"}, "9.9.9.9"},
      {"172.16.0.1:1", {"9.9.9.9"}, "9.9.9.9"},
      {"172.31.255.255:1", {"9.9.9.9"}, "9.9.9.9"},
      {"192.168.1.1:1", {"2001:db8::5"}, "2001:db8::5"},
      {"[::1]:80", {"9.9.9.9"}, "9.9.9.9"},
      {"[fd12:3456::1]:80", {"9.9.9.9"}, "9.9.9.9"},
      {"[fc00::1]:80", {"9.9.9.9"}, "9.9.9.9"},
      {"[::ffff:127.0.0.1]:80", {"9.9.9.9"}, "9.9.9.9"},
      {"[::ffff:192.168.0.1]:80", {"9.9.9.9"}, "9.9.9.9"},
      // a forwarded element that is not an IP address: the peer's own
      {"127.0.0.1:5000", {"evil"}, "127.0.0.1"},
      {"127.0.0.1:5000", {std::string(32 * 1024, '9')}, "127.0.0.1"},
      {"127.0.0.1:5000", {"1.2.3.4:80"}, "127.0.0.1"},
      {"127.0.0.1:5000", {"[2001:db8::1]"}, "127.0.0.1"},
      {"127.0.0.1:5000", {"fe80::1%eth0"}, "127.0.0.1"},
      {"[::1]:80", {"9.9.9.9,"}, "::1"},
      // an address in its one written form
      {"127.0.0.1:5000", {"2001:DB8:0:0::7"}, "2001:db8::7"},
      // trusted peer without the header: its own address
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"[::1]:80", {}, "::1"},
      // not an IP address: the host as it is
      {"example.com:80", {"9.9.9.9"}, "example.com"},
      {"garbage", {"9.9.9.9"}, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(SourceAddress(r.remote, r.xff), r.want) << r.remote;
}

}  // namespace
}  // namespace tarvo::relay
