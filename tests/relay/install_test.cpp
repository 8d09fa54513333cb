#include "relay/install.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes.h"

namespace tarvo::relay {
namespace {

namespace fs = std::filesystem;
namespace http = net::http;
using testing::FakeRequest;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text, bool exec = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}

size_t Occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos;
       at = s.find(what, at + 1))
    ++n;
  return n;
}

TEST(Install, ScriptsCarryTheQuotedAddress) {
  const std::string base = "https://relay.example.com:8443";
  struct Case {
    std::string path;
    net::HttpResponse (*serve)(const net::HttpRequest&, std::string_view);
    std::string content_type;
    std::string assignment;
  } cases[] = {
      {"/install.sh", ServeInstallSh, "text/x-shellscript; charset=utf-8",
       "\nrelay='" + base + "'\n"},
      {"/install.ps1", ServeInstallPs1, "text/plain; charset=utf-8",
       "\n  $relay = '" + base + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeRequest req(http::verb::get, c.path);
    auto res = c.serve(req, base);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], c.content_type);
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res.body().find("@@RELAY@@"), std::string::npos);
    EXPECT_EQ(Occurrences(res.body(), base), 1u);
    EXPECT_NE(res.body().find(c.assignment), std::string::npos);
  }
}

TEST(Install, QuotingKeepsOneWord) {
  struct Case {
    std::string in, sh, ps;
  } cases[] = {
      {"https://h", "'https://h'", "'https://h'"},
      {"", "''", "''"},
      {"a'b", "'a'\"'\"'b'", "'a''b'"},
      {"''", "''\"'\"''\"'\"''", "''''''"},
      {"$(x) `y` \"z\"", "'$(x) `y` \"z\"'", "'$(x) `y` \"z\"'"},
      {"a\u2019b\u2018", "'a\u2019b\u2018'", "'a\u2019\u2019b\u2018\u2018'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShellQuote(c.in), c.sh);
    EXPECT_EQ(PowerShellQuote(c.in), c.ps);
  }
}

// Runs the served POSIX script with stand-ins for uname, curl and the agent:
// curl copies from a folder of "published" files and logs what it fetched,
// the agent writes its arguments down and exits 7.
class PosixScript : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (auto d : {"bin", "published", "tmp", "work"})
      fs::create_directory(root_ / d);
    WriteFile(root_ / "bin/uname",
              "#!/bin/sh\n"
              "case $1 in -s) echo \"$FAKE_OS\" ;; -m) echo \"$FAKE_ARCH\" ;; "
              "esac\n",
              true);
    WriteFile(root_ / "bin/curl",
              "#!/bin/sh\n"
              "[ \"$1\" = -fsSL ] && [ \"$3\" = -o ] || exit 2\n"
              "printf '%s\\n' \"$2\" >> \"$FAKE_ROOT/curl.log\"\n"
              "cp \"$FAKE_ROOT/published/${2##*/}\" \"$4\" 2>/dev/null || exit "
              "22\n",
              true);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Publishes the agent stand-in under `name` with a checksum line, whose
  // digits are upper-cased when `upper`. The stand-in runs `then` after
  // writing its arguments down.
  void Publish(const std::string& name, bool upper = false,
               const std::string& then = "exit 7") {
    std::string agent =
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_ROOT/args\"\n" + then +
        "\n";
    WriteFile(root_ / "published" / name, agent, true);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(agent.data()), agent.size(),
           d);
    std::string hex;
    for (unsigned char b : d) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    if (upper)
      for (auto& ch : hex) ch = static_cast<char>(std::toupper(ch));
    WriteFile(
        root_ / "published/SHA256SUMS",
        std::string(64, '0') + "  tarvo_other\n" + hex + "  " + name + "  \n");
  }

  // The script for `base`, piped into sh with `args`, as the home page
  // shows; returns its exit status.
  int Run(const std::string& base, const std::string& args,
          const std::string& shell = "sh", const std::string& os = "Linux",
          const std::string& arch = "x86_64") {
    FakeRequest req(http::verb::get, "/install.sh");
    WriteFile(root_ / "install.sh", ServeInstallSh(req, base).body());
    std::string r = root_.string();
    std::string cmd = "cd '" + r + "/work' && FAKE_ROOT='" + r + "' FAKE_OS='" +
                      os + "' FAKE_ARCH='" + arch + "' TMPDIR='" + r +
                      "/tmp' PATH='" + r + "/bin':\"$PATH\" " + shell +
                      " -s -- " + args + " <'" + r + "/install.sh' >'" + r +
                      "/out' 2>'" + r + "/err'";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool TmpEmpty() { return fs::is_empty(root_ / "tmp"); }

  fs::path root_;
};

TEST_F(PosixScript, HostileAddressReachesAgentAndCurlIntact) {
  const std::string base = "https://it's.example/$(touch pwned)`touch pwned`";
  FakeRequest req(http::verb::get, "/install.sh");
  WriteFile(root_ / "check.sh", ServeInstallSh(req, base).body());
  EXPECT_EQ(
      std::system(("sh -n '" + (root_ / "check.sh").string() + "'").c_str()),
      0);

  Publish("tarvo_linux_amd64");
  // dash here; bash stands in for macOS, whose sh is bash.
  for (const char* shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    fs::remove(root_ / "curl.log");
    EXPECT_EQ(Run(base, "--approve --ttl 1h", shell), 7)
        << ReadFile(root_ / "err");
    EXPECT_EQ(ReadFile(root_ / "args"),
              "--relay\n" + base + "\n--approve\n--ttl\n1h\n");
    EXPECT_EQ(ReadFile(root_ / "curl.log"),
              base + "/downloads/tarvo_linux_amd64\n" + base +
                  "/downloads/SHA256SUMS\n");
    EXPECT_FALSE(fs::exists(root_ / "work/pwned"));
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(PosixScript, SignalsEndTheScriptThroughTheCleanUp) {
  for (auto [signal, status] : {std::pair{"INT", 130}, {"TERM", 143}}) {
    SCOPED_TRACE(signal);
    // The signal reaches the script while the agent runs, as Ctrl+C does.
    Publish("tarvo_linux_amd64", false,
            std::string("kill -") + signal + " $PPID; exit 0");
    EXPECT_EQ(Run("https://relay.example.com", ""), status);
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(PosixScript, RefusesWhatItCannotVerifyOrRun) {
  const std::string base = "https://relay.example.com";
  struct Case {
    std::string os, arch, published;
    bool upper;
    int status;
    std::string err;
  } cases[] = {
      {"Darwin", "arm64", "tarvo_darwin_arm64", false, 7, ""},
      {"Linux", "aarch64", "tarvo_linux_arm64", false, 7, ""},
      {"Linux", "amd64", "tarvo_linux_amd64", true, 1, "二进制文件校验失败。"},
      {"Linux", "x86_64", "tarvo_linux_arm64", false, 22, ""},
      {"FreeBSD", "amd64", "tarvo_linux_amd64", false, 1,
       "不支持此系统，仅支持 Linux 和 macOS。"},
      {"Linux", "riscv64", "tarvo_linux_amd64", false, 1,
       "不支持此处理器架构。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.arch + " " + c.published);
    fs::remove_all(root_ / "published");
    fs::create_directory(root_ / "published");
    fs::remove(root_ / "args");
    Publish(c.published, c.upper);
    // Without arguments the agent gets the address alone.
    EXPECT_EQ(Run(base, "", "sh", c.os, c.arch), c.status);
    EXPECT_EQ(ReadFile(root_ / "err"), c.err.empty() ? "" : c.err + "\n");
    EXPECT_EQ(ReadFile(root_ / "args"),
              c.status == 7 ? "--relay\n" + base + "\n" : "");
    EXPECT_TRUE(TmpEmpty());
  }
}

}  // namespace
}  // namespace tarvo::relay
