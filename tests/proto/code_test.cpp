#include "proto/code.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <boost/url/parse.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tarvo::proto {
namespace {

TEST(Code, EncodeUsesRfc4648BitOrderWithCodeAlphabet) {
  // The 5-bit values 0..15 in RFC 4648 bit order.
  const std::array<unsigned char, 10> counting{0x00, 0x44, 0x32, 0x14, 0xC7,
                                               0x42, 0x54, 0xB6, 0x35, 0xCF};
  EXPECT_EQ(EncodeCode(counting), "0123456789ABCDEF");
  // The values 16..31.
  const std::array<unsigned char, 10> upper{0x84, 0x65, 0x3A, 0x56, 0xD7,
                                            0xC6, 0x75, 0xBE, 0x77, 0xDF};
  EXPECT_EQ(EncodeCode(upper), "GHJKMNPQRSTVWXYZ");
  std::array<unsigned char, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(EncodeCode(ones), "ZZZZZZZZZZZZZZZZ");
}

TEST(Code, NewCodeIsCanonicalAndRoundTrips) {
  std::array<std::set<char>, 16> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string code = NewCode();
    ASSERT_EQ(code.size(), 16u);
    for (size_t p = 0; p < code.size(); ++p) {
      ASSERT_NE(kCodeAlphabet.find(code[p]), std::string_view::npos) << code;
      seen[p].insert(code[p]);
    }
    std::string shown = FormatCode(code);
    ASSERT_EQ(shown.size(), 19u);
    for (size_t p = 0; p < shown.size(); ++p) {
      // Hyphens at 1-based positions 5, 10 and 15 only.
      ASSERT_EQ(shown[p] == '-', p == 4 || p == 9 || p == 14) << shown;
    }
    std::string lower = shown;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& in : {code, shown, lower}) {
      auto [norm, ok] = NormalizeCode(in);
      ASSERT_TRUE(ok) << in;
      ASSERT_EQ(norm, code) << in;
    }
  }
  // Every position carries its full 5 bits: all 32 symbols show up.
  for (size_t p = 0; p < seen.size(); ++p)
    EXPECT_EQ(seen[p].size(), 32u) << "position " << p;
}

TEST(Code, FormatCodeGroupsByByteOffset) {
  EXPECT_EQ(FormatCode("0123456789ABCDEF"), "0123-4567-89AB-CDEF");
  EXPECT_EQ(FormatCode(""), "");
  EXPECT_EQ(FormatCode("ABCD"), "ABCD");
  EXPECT_EQ(FormatCode("ABCDE"), "ABCD-E");
}

TEST(Code, NormalizeCodeTable) {
  const std::string canonical = "01ABCDEFGH1JK0MN";
  struct Row {
    const char* input;
    bool ok;
  };
  const Row rows[] = {
      {"01ABCDEFGH1JK0MN", true},
      {"01AB-CDEF-GH1J-K0MN", true},
      {"01ab-cdef-gh1j-k0mn", true},
      {"oIAB-CDEF-GHlJ-KOMN", true},   // o for zero, I and l for one
      {"OiabcdefghLjkoMN", true},      // the same in other cases
      {"01AB CDEF\tGH1J K0MN", true},  // space and tab between the groups
      {" -0-1AB\t\tCD--EFGH1JK0MN- ", true},
      {"0\xC4\xB1"
       "ABCDEFGH1JK0MN",
       true},                        // dotless i upper-cases to I
      {"01ABCDEFGH1JK0M", false},    // 15
      {"01ABCDEFGH1JK0MN2", false},  // 17
      {"01AB-CDEF-GH1J-K0MU", false},
      {"01ABCDEFGH1JK0Mu", false},
      {"01AB-CDEF\nGH1J-K0MN", false},
      {"01AB_CDEF_GH1J_K0MN", false},
      {"01AB.CDEF.GH1J.K0MN", false},
      {"\xEF\xBC\x90"
       "1ABCDEFGH1JK0MN",
       false},  // full-width zero
      {"01AB\xEF\xBC\x8D"
       "CDEFGH1JK0MN",
       false},                             // full-width hyphen
      {"01ABCDEFGH1JK0M\xC3\xA9", false},  // é
      {"", false},
      {"----------------", false},
      {"01ABCDEFGH1JK0MN\xFF", false},  // invalid UTF-8
  };
  for (const Row& row : rows) {
    auto [code, ok] = NormalizeCode(row.input);
    EXPECT_EQ(ok, row.ok) << row.input;
    EXPECT_EQ(code, row.ok ? canonical : "") << row.input;
  }
}

TEST(Code, SecretEncodingAndRandomness) {
  std::array<unsigned char, 32> counting;
  for (size_t i = 0; i < counting.size(); ++i)
    counting[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(EncodeSecret(counting),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  std::array<unsigned char, 32> ones;
  ones.fill(0xFF);
  EXPECT_EQ(EncodeSecret(ones), std::string(42, '_') + "8");
  std::array<unsigned char, 32> dashes;
  dashes.fill(0xFB);  // 111110 111111 ...: both URL-safe symbols
  EXPECT_EQ(EncodeSecret(dashes),
            "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");

  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> secrets;
  for (int i = 0; i < 500; ++i) {
    std::string s = Secret();
    ASSERT_EQ(s.size(), 43u);
    for (char c : s) ASSERT_NE(alphabet.find(c), std::string_view::npos) << s;
    secrets.insert(s);
  }
  EXPECT_EQ(secrets.size(), 500u);
}

TEST(Code, RandomSourceIsSafeAcrossThreads) {
  std::vector<std::vector<std::string>> out(4);
  std::vector<std::thread> threads;
  for (auto& v : out) {
    threads.emplace_back([&v] {
      for (int i = 0; i < 200; ++i) v.push_back(Secret());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : out) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 800u);
}

#ifndef _WIN32
// Secrets are drawn ahead per thread: a forked child must not hand out the
// ones its parent hands out next.
TEST(Code, ForkedChildDrawsSecretsOfItsOwn) {
  (void)Secret();  // the parent's thread has bytes drawn ahead now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string s = Secret();
    (void)!::write(fds[1], s.data(), s.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string child(43, '\0');
  size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(child, Secret());
}
#endif

TEST(Code, BaseURLTable) {
  struct Row {
    const char* raw;
    const char* want;  // nullptr: refused with kBaseURLError
  };
  const Row rows[] = {
      {"https://relay.example.com", "https://relay.example.com"},
      {"https://relay.example.com/", "https://relay.example.com"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443"},
      {"https://relay.example.com:443/", "https://relay.example.com:443"},
      {"HTTPS://Relay.Example.COM/", "https://Relay.Example.COM"},
      {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://203.0.113.9", "https://203.0.113.9"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]", "http://[::1]"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"HTTP://localhost:8080/", "http://localhost:8080"},
      {"http://relay.example.com", nullptr},
      {"http://127.0.0.2", nullptr},
      {"http://LOCALHOST", nullptr},
      {"http://localhost.", nullptr},
      {"http://[0:0:0:0:0:0:0:1]", nullptr},
      {"https://user:pw@relay.example.com", nullptr},
      {"https://user@relay.example.com", nullptr},
      {"https://@relay.example.com", nullptr},
      {"https://relay.example.com?x=1", nullptr},
      {"https://relay.example.com/?", nullptr},
      {"https://relay.example.com#top", nullptr},
      {"https://relay.example.com/#", nullptr},
      {"https://relay.example.com//", nullptr},
      {"https://relay.example.com/x", nullptr},
      {"https://relay.example.com/mcp/", nullptr},
      {"ftp://relay.example.com", nullptr},
      {"wss://relay.example.com", nullptr},
      {"https://", nullptr},
      {"https:///x", nullptr},
      {"https:relay.example.com", nullptr},
      {"", nullptr},                        // no address at all
      {"relay.example.com", nullptr},       // no scheme: not an HTTPS origin
      {"http://127.0.0.1:8080x", nullptr},  // the parser reads "x" as a path
  };
  for (const Row& row : rows) {
    auto got = BaseURL(row.raw);
    if (row.want) {
      ASSERT_TRUE(got.has_value()) << row.raw << ": " << got.error().message;
      EXPECT_EQ(*got, row.want) << row.raw;
    } else {
      ASSERT_FALSE(got.has_value()) << row.raw << " -> " << *got;
      EXPECT_EQ(got.error().message, kBaseURLError) << row.raw;
    }
  }
}

// The address ends up in commands people paste into a shell: its host is a
// DNS name or an IP literal, never the rest of what the URL grammar allows.
TEST(Code, BaseURLHostIsADnsNameOrAnIpLiteral) {
  const std::string l63(63, 'a');
  const std::string name253 = l63 + "." + l63 + "." + l63 + "." + l63.substr(2);
  struct Row {
    std::string raw;  // accepted as it stands, or refused for its host
    bool ok;
  };
  const Row rows[] = {
      {"https://relay.example.com", true},
      {"https://Relay-1.EXAMPLE.com:8443", true},
      {"https://xn--bcher-kva.example", true},
      {"https://relay", true},
      {"https://relay.example.com.", true},
      {"https://" + l63 + ".example", true},
      {"https://" + name253, true},
      {"https://" + name253 + ".", true},
      {"https://203.0.113.9:8443", true},
      {"https://[2001:db8::1]", true},
      {"https://[::ffff:192.0.2.1]:443", true},
      {"http://127.0.0.1:8080", true},
      {"https://x;echo$IFS$((6*7))PWNED;$(id).example", false},
      {"https://a'b&c.example", false},
      {"https://a!b.example", false},
      {"https://a*b+c,d=e.example", false},
      {"https://a_b.example", false},
      {"https://a~b.example", false},
      {"https://%24%28id%29.example", false},
      {"https://r%65lay.example", false},
      {"https://[v1.$(id)]", false},
      {"https://-relay.example", false},
      {"https://relay-.example", false},
      {"https://relay..example", false},
      {"https://.example", false},
      {"https://relay.example..", false},
      {"https://.", false},
      {"https://" + l63 + "a.example", false},
      {"https://" + name253 + "a", false},
      // Names that resolvers read as addresses.
      {"https://1.2.3", false},
      {"https://999.1.1.1", false},
      {"https://127.1", false},
      {"https://1.0x1", false},
      {"https://0X7f000001", false},
  };
  const std::string refused = Fill(kBaseURLHostError, {"--relay"});
  for (const Row& row : rows) {
    auto got = BaseURL(row.raw);
    if (row.ok) {
      EXPECT_EQ(got.value_or(got.error().message), row.raw);
    } else {
      EXPECT_EQ(got.has_value() ? "accepted" : got.error().message, refused)
          << row.raw;
    }
  }
}

TEST(Code, BaseURLPassesParserErrorsThrough) {
  for (const char* raw : {"https://relay example.com", "://relay",
                          "https://[::1", "https://exa%zzmple.com"}) {
    auto parsed = boost::urls::parse_uri(raw);
    ASSERT_FALSE(parsed.has_value()) << raw;
    auto got = BaseURL(raw);
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error().message,
              "parse \"" + std::string(raw) + "\": " + parsed.error().message())
        << raw;
    EXPECT_NE(got.error().message, kBaseURLError) << raw;
  }
}

}  // namespace
}  // namespace tarvo::proto
