#include "relay/downloads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../net/net_test_util.h"
#include "relay/web.h"

namespace tarvo::relay {
namespace {

namespace fs = std::filesystem;
namespace http = net::http;
using net::testing::RawClient;
using namespace std::chrono_literals;
namespace beast = boost::beast;

constexpr std::string_view kModified = "Sun, 06 Nov 1994 08:49:37 GMT";

// The routes over a real socket, so that the file bodies are streamed: Host
// "none" reaches a relay without an asset folder.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "downloads-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    const fs::path a = root_ / "assets";
    fs::create_directories(a / "tarvo_darwin_amd64");
    for (size_t i = 0; i < 200000; ++i)
      agent_ += static_cast<char>((i * 131) >> 3);
    Write(a / "tarvo_linux_amd64", agent_);
    // Half a second past the date: Last-Modified and the comparisons take
    // whole seconds.
    timespec times[2] = {{784111777, 500000000}, {784111777, 500000000}};
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, (a / "tarvo_linux_amd64").c_str(), times, 0), 0);
    Write(a / "SHA256SUMS", "sums\n");
    Write(a / "tarvo_windows_arm64.exe", "");
    ASSERT_EQ(::mkfifo((a / "tarvo_windows_amd64.exe").c_str(), 0600), 0);
    // The operator's own link is followed, wherever it points.
    Write(root_ / "outside", "outside\n");
    fs::create_symlink(root_ / "outside", a / "tarvo_darwin_arm64");
    for (auto near : {"README", "tarvo_freebsd_amd64", "TARVO_LINUX_AMD64"})
      Write(a / near, "near\n");
    Write(root_ / "secret", "secret\n");

    RegisterWeb(with_, "https://relay.example", a.string());
    RegisterWeb(without_, "https://relay.example", "");
    server_.emplace(io_.executor(), [this](net::HttpRequest& r) {
      return (r.message()[http::field::host] == "none" ? without_ : with_)
          .Serve(r);
    });
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  http::response<http::string_body> Ask(const std::string& method,
                                        const std::string& target,
                                        const std::string& headers = "",
                                        const std::string& host = "x") {
    RawClient cl(server_->Port());
    cl.Send(method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" +
            headers + "\r\n");
    return cl.Response(method == "HEAD");
  }

  fs::path root_;
  std::string agent_;
  net::IoThread io_{2};
  net::Router with_, without_;
  std::optional<net::testing::ServerFixture> server_;
};

TEST_F(Downloads, ListedFilesOnly) {
  struct Case {
    std::string target;
    int status;
    std::string content_type, body;
  } cases[] = {
      {"/downloads/SHA256SUMS", 200, "text/plain; charset=utf-8", "sums\n"},
      {"/downloads/tarvo_darwin_arm64", 200, "application/octet-stream",
       "outside\n"},
      {"/downloads/tarvo_windows_arm64.exe", 200, "application/octet-stream",
       ""},
      {"/downloads/tarvo%5Flinux%5Famd64", 200, "application/octet-stream",
       agent_},
      // Listed, but absent, a folder or a FIFO.
      {"/downloads/tarvo_linux_arm64", 404, "", ""},
      {"/downloads/tarvo_darwin_amd64", 404, "", ""},
      {"/downloads/tarvo_windows_amd64.exe", 404, "", ""},
      // Present, but not listed.
      {"/downloads/README", 404, "", ""},
      {"/downloads/tarvo_freebsd_amd64", 404, "", ""},
      {"/downloads/TARVO_LINUX_AMD64", 404, "", ""},
      {"/downloads/tarvo_linux_amd64%00", 404, "", ""},
      {"/downloads/tarvo_linux_amd64/", 404, "", ""},
      {"/downloads/", 404, "", ""},
      {"/downloads/../secret", 404, "", ""},
      {"/downloads/..%2Fsecret", 404, "", ""},
      {"/downloads/%2e%2e%2fsecret", 404, "", ""},
      {"/downloads/%2E%2E/secret", 404, "", ""},
      {"/downloads/..%2fassets%2ftarvo_linux_amd64", 404, "", ""},
      {"/downloads/" + std::string(20000, 'a'), 404, "", ""},
      {"/downloads/" + std::string(40000, 'a'), 431, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 60));
    auto res = Ask("GET", c.target);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res[http::field::content_type], c.content_type);
      EXPECT_EQ(res[http::field::cache_control], "no-store");
      EXPECT_EQ(res[http::field::content_length],
                std::to_string(c.body.size()));
      EXPECT_TRUE(res.body() == c.body);
    } else if (c.status == 404) {
      EXPECT_EQ(res.body(), "404 page not found\n");
    }
  }

  // Without a folder nothing is served, while the pages still are.
  EXPECT_EQ(Ask("GET", "/downloads/tarvo_linux_amd64", "", "none").result_int(),
            404);
  EXPECT_EQ(Ask("GET", "/install.sh", "", "none").result_int(), 200);
  // Other methods are told which ones the route takes.
  auto post = Ask("POST", "/downloads/tarvo_linux_amd64");
  EXPECT_EQ(post.result_int(), 405);
  EXPECT_EQ(post[http::field::allow], "GET, HEAD");
}

TEST_F(Downloads, ValidatorsAndRanges) {
  const std::string path = "/downloads/tarvo_linux_amd64";
  auto plain = Ask("GET", path);
  ASSERT_EQ(plain.result_int(), 200);
  EXPECT_EQ(plain[http::field::last_modified], kModified);
  EXPECT_EQ(plain[http::field::accept_ranges], "bytes");
  EXPECT_TRUE(plain.body() == agent_);
  const std::string etag(plain[http::field::etag]);
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"');

  std::string many = "Range: bytes=0-0";
  for (int i = 1; i < 500; ++i)
    many += "," + std::to_string(i) + "-" + std::to_string(i);
  const std::string whole = "bytes 0-199999/200000";
  struct Case {
    std::string method, headers;
    int status;
    std::string content_range;  // "" for none
    size_t offset = 0, length = 0;
  } cases[] = {
      // Unchanged since the client's copy.
      {"GET", "If-Modified-Since: " + std::string(kModified), 304, ""},
      {"GET", "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT", 304, ""},
      {"GET", "If-Modified-Since: Sun Nov  6 08:49:37 1994", 304, ""},
      {"GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT", 200, "", 0,
       200000},
      {"GET", "If-Modified-Since: yesterday", 200, "", 0, 200000},
      {"GET", "If-Modified-Since: " + std::string(kModified) + ", x", 200, "",
       0, 200000},
      {"GET", "If-None-Match: " + etag, 304, ""},
      {"HEAD", "If-None-Match: W/" + etag, 304, ""},
      {"GET", "If-None-Match: \"a,\", " + etag, 304, ""},
      {"GET", "If-None-Match: *", 304, ""},
      // A tag that does not match wins over a date that does.
      {"GET",
       "If-None-Match: \"old\"\r\nIf-Modified-Since: " + std::string(kModified),
       200, "", 0, 200000},
      {"GET", "If-None-Match: \"" + etag, 200, "", 0, 200000},
      // Preconditions for the client's copy.
      {"GET", "If-Match: \"old\"", 412, ""},
      {"GET", "If-Match: W/" + etag, 412, ""},
      {"GET", "If-Match: " + etag, 200, "", 0, 200000},
      {"GET", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT", 412, ""},
      {"GET", "If-Unmodified-Since: " + std::string(kModified), 200, "", 0,
       200000},
      // One range is served as a part.
      {"GET", "Range: bytes=0-9", 206, "bytes 0-9/200000", 0, 10},
      {"HEAD", "Range: bytes=0-9", 206, "bytes 0-9/200000", 0, 10},
      {"GET", "Range: BYTES=70000-", 206, "bytes 70000-199999/200000", 70000,
       130000},
      {"GET", "Range: bytes=-5", 206, "bytes 199995-199999/200000", 199995, 5},
      {"GET", "Range: bytes= 5-6 ,", 206, "bytes 5-6/200000", 5, 2},
      {"GET", "Range: bytes=100-18446744073709551621", 206,
       "bytes 100-199999/200000", 100, 199900},
      {"GET", "Range: bytes=-18446744073709551616", 206, whole, 0, 200000},
      // Beyond the end.
      {"GET", "Range: bytes=200000-", 416, "bytes */200000"},
      {"GET", "Range: bytes=18446744073709551621-", 416, "bytes */200000"},
      {"GET", "Range: bytes=-0", 416, "bytes */200000"},
      // Several ranges, unknown units and nonsense get the whole file.
      {"GET", "Range: bytes=0-0,5-6", 200, "", 0, 200000},
      {"GET", "Range: bytes=0-0\r\nRange: bytes=5-6", 200, "", 0, 200000},
      {"GET", many, 200, "", 0, 200000},
      {"GET", "Range: bytes=5-2", 200, "", 0, 200000},
      {"GET", "Range: bytes=a-b", 200, "", 0, 200000},
      {"GET", "Range: bytes=--1", 200, "", 0, 200000},
      {"GET", "Range: bytes=1-2-3", 200, "", 0, 200000},
      {"GET", "Range: items=0-5", 200, "", 0, 200000},
      // If-Range: the part only while the file is the client's.
      {"GET", "Range: bytes=0-9\r\nIf-Range: " + etag, 206, "bytes 0-9/200000",
       0, 10},
      {"GET", "Range: bytes=0-9\r\nIf-Range: " + std::string(kModified), 206,
       "bytes 0-9/200000", 0, 10},
      {"GET", "Range: bytes=0-9\r\nIf-Range: \"old\"", 200, "", 0, 200000},
      {"GET", "Range: bytes=0-9\r\nIf-Range: W/" + etag, 200, "", 0, 200000},
      {"GET", "Range: bytes=0-9\r\nIf-Range: Sun, 06 Nov 1994 08:49:36 GMT",
       200, "", 0, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers.substr(0, 80));
    auto res = Ask(c.method, path, c.headers + "\r\n");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_range], c.content_range);
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    if (c.status == 304) {
      EXPECT_EQ(res[http::field::etag], etag);
      EXPECT_EQ(res.count(http::field::content_type), 0u);
      EXPECT_EQ(res.body(), "");
    } else if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res[http::field::content_length], std::to_string(c.length));
      EXPECT_TRUE(
          res.body() ==
          (c.method == "HEAD" ? "" : agent_.substr(c.offset, c.length)));
    }
  }

  // An empty file has no byte to give.
  auto empty =
      Ask("GET", "/downloads/tarvo_windows_arm64.exe", "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.result_int(), 416);
  EXPECT_EQ(empty[http::field::content_range], "bytes */0");
}

// A source has only so many downloads in progress at once; beyond, 503 and
// close, while other sources are served. Behind the (loop-back) proxy the
// source is the X-Forwarded-For address; IPv6 sources count by their /64.
TEST_F(Downloads, DownloadsInProgressAreCappedPerSource) {
  const fs::path big = root_ / "big";
  fs::create_directories(big);
  Write(big / "tarvo_linux_amd64", "");
  fs::resize_file(big / "tarvo_linux_amd64", 64 << 20);
  net::Router capped;
  RegisterWeb(capped, "https://relay.example", big.string(),
              {.downloads_per_source = 2});
  net::testing::ServerFixture srv(io_.executor(), capped.AsHandler());
  auto start = [&](const std::string& source, const std::string& more = "") {
    auto cl = std::make_unique<RawClient>(srv.Port(), 64 << 10);
    cl->Send(
        "GET /downloads/tarvo_linux_amd64 HTTP/1.1\r\nHost: x\r\n"
        "X-Forwarded-For: 203.0.113.9, " +
        source + "\r\n" + more + "\r\n");
    return cl;
  };
  const std::string part = "Range: bytes=0-9\r\n";

  struct Case {
    const char *holder, *same, *other;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7", "198.51.100.8"},
      {"2001:db8:1:2::1", "2001:db8:1:2:aaaa::7", "2001:db8:1:3::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    // Two readers that stop reading.
    auto first = start(c.holder), second = start(c.holder);
    beast::error_code ec;
    ASSERT_GT(first->ReadSome(1, ec), 0u) << ec.message();
    ASSERT_GT(second->ReadSome(1, ec), 0u) << ec.message();

    auto over = start(c.same, part);
    auto refused = over->Response();
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused.body(), std::string(kTooManyDownloads) + "\n");
    EXPECT_FALSE(refused.keep_alive());
    EXPECT_TRUE(over->Closed());
    EXPECT_EQ(start(c.other, part)->Response().result_int(), 206);

    // A download that ends gives its place back.
    first.reset();
    int status = 0;
    for (int i = 0; i < 40 && status != 206; ++i) {
      status = start(c.same, part)->Response().result_int();
      if (status != 206) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 206);
  }
}

}  // namespace
}  // namespace tarvo::relay
