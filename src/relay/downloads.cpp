#include "relay/downloads.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/timefmt.h"
#include "relay/install.h"

namespace tarvo::relay {
namespace {

namespace http = net::http;
using Seconds = std::chrono::sys_seconds;

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kSums = "SHA256SUMS";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Every line of a list header, read as one list.
std::string ListField(const http::fields& h, http::field f) {
  std::string out;
  for (auto [it, end] = h.equal_range(f); it != end; ++it) {
    if (!out.empty()) out += ',';
    out += it->value();
  }
  return out;
}

// A date header given once and readable; nothing otherwise (the header is
// then ignored).
std::optional<Seconds> DateField(const http::fields& h, http::field f) {
  if (h.count(f) != 1) return std::nullopt;
  auto t = ParseHttpDate(Trim(h[f]));
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

// Strong for the bytes as they are: size and modification time.
std::string ETagOf(const net::ReadOnlyFile& f) {
  char buf[64];
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      f.modified().time_since_epoch())
                      .count();
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"",
                static_cast<unsigned long long>(f.size()),
                static_cast<unsigned long long>(ns));
  return buf;
}

// Does an If-Match or If-None-Match list name `etag`? The weak comparison
// ignores the W/ marks; the strong one never matches a weak tag. A list that
// stops making sense matches nothing further.
bool TagListMatches(std::string_view list, std::string_view etag, bool weak) {
  size_t i = 0;
  for (;;) {
    while (i < list.size() && (IsBlank(list[i]) || list[i] == ',')) ++i;
    if (i == list.size()) return false;
    if (list[i] == '*') return true;
    bool is_weak = false;
    if (list.substr(i, 2) == "W/") {
      is_weak = true;
      i += 2;
    }
    if (i == list.size() || list[i] != '"') return false;
    const size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if ((weak || !is_weak) && list.substr(i, close + 1 - i) == etag)
      return true;
    i = close + 1;
    while (i < list.size() && IsBlank(list[i])) ++i;
    if (i < list.size() && list[i] != ',') return false;
  }
}

// Decimal digits, saturating at the largest value: a position beyond any
// file is still a position.
bool ReadNumber(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return true;
}

enum class Ask { kWhole, kPart, kUnsatisfiable };
struct Part {
  uint64_t offset = 0, length = 0;
};

// What a Range header asks of a file of `size` bytes. Only one valid byte
// range is served as a part; anything else gets the whole file.
Ask ReadRange(std::string_view v, uint64_t size, Part& part) {
  constexpr std::string_view kUnit = "bytes=";
  if (v.size() < kUnit.size() ||
      !boost::beast::iequals(v.substr(0, kUnit.size()), kUnit))
    return Ask::kWhole;
  v.remove_prefix(kUnit.size());
  std::string_view range;
  for (size_t start = 0; start <= v.size();) {
    size_t comma = std::min(v.find(',', start), v.size());
    auto el = Trim(v.substr(start, comma - start));
    start = comma + 1;
    if (el.empty()) continue;
    if (!range.empty()) return Ask::kWhole;  // several ranges
    range = el;
  }
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return Ask::kWhole;
  const auto first_text = range.substr(0, dash),
             last_text = range.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (first_text.empty()) {  // the last `last` bytes
    if (!ReadNumber(last_text, last)) return Ask::kWhole;
    if (last == 0 || size == 0) return Ask::kUnsatisfiable;
    part.length = std::min(last, size);
    part.offset = size - part.length;
    return Ask::kPart;
  }
  if (!ReadNumber(first_text, first)) return Ask::kWhole;
  if (last_text.empty()) {
    last = std::numeric_limits<uint64_t>::max();
  } else if (!ReadNumber(last_text, last) || last < first) {
    return Ask::kWhole;
  }
  if (first >= size) return Ask::kUnsatisfiable;
  last = std::min(last, size - 1);
  part = {first, last - first + 1};
  return Ask::kPart;
}

// If-Range: a range is served only while the file is the one the client
// names, by strong tag or by its exact modification time.
bool RangeStillApplies(const http::fields& h, std::string_view etag,
                       Seconds modified) {
  if (h.count(http::field::if_range) == 0) return true;
  if (h.count(http::field::if_range) > 1) return false;
  auto v = Trim(h[http::field::if_range]);
  if (v.starts_with('"') || v.starts_with("W/")) return v == etag;
  auto d = DateField(h, http::field::if_range);
  return d && *d == modified;
}

net::HttpResponse Refusal(const net::HttpRequest& req, http::status status,
                          std::string_view text) {
  auto res = net::TextResponse(req, status, text);
  res.set(http::field::cache_control, "no-store");
  return res;
}

}  // namespace

net::HttpResponse ServeDownload(const net::HttpRequest& req,
                                const std::string& assets) {
  const std::string name = req.PathValue("name");
  const auto& names = DownloadNames();
  if (assets.empty() ||
      std::find(names.begin(), names.end(), name) == names.end())
    return net::TextResponse(req, http::status::not_found, kNotFound);
  auto opened =
      net::ReadOnlyFile::Open((std::filesystem::path(assets) / name).string());
  if (!opened)
    return net::TextResponse(req, http::status::not_found, kNotFound);
  std::shared_ptr<const net::ReadOnlyFile> file = std::move(*opened);

  const auto& h = req.message();
  const std::string etag = ETagOf(*file);
  const Seconds modified =
      std::chrono::floor<std::chrono::seconds>(file->modified());
  const uint64_t size = file->size();

  net::HttpResponse res{http::status::ok, h.version()};
  res.keep_alive(h.keep_alive());
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::etag, etag);
  if (auto date = FormatHttpDate(modified); !date.empty())
    res.set(http::field::last_modified, date);

  // Preconditions in the order HTTP evaluates them.
  if (h.count(http::field::if_match) > 0) {
    if (!TagListMatches(ListField(h, http::field::if_match), etag, false))
      return Refusal(req, http::status::precondition_failed,
                     "Precondition Failed");
  } else if (auto d = DateField(h, http::field::if_unmodified_since);
             d && modified > *d) {
    return Refusal(req, http::status::precondition_failed,
                   "Precondition Failed");
  }
  bool unchanged = false;
  if (h.count(http::field::if_none_match) > 0) {
    unchanged =
        TagListMatches(ListField(h, http::field::if_none_match), etag, true);
  } else if (auto d = DateField(h, http::field::if_modified_since)) {
    unchanged = modified <= *d;
  }
  if (unchanged) {
    res.result(http::status::not_modified);
    return res;
  }

  Part part{0, size};
  if (h.count(http::field::range) > 0 && RangeStillApplies(h, etag, modified)) {
    switch (ReadRange(ListField(h, http::field::range), size, part)) {
      case Ask::kWhole:
        part = {0, size};
        break;
      case Ask::kPart:
        res.result(http::status::partial_content);
        res.set(http::field::content_range,
                "bytes " + std::to_string(part.offset) + "-" +
                    std::to_string(part.offset + part.length - 1) + "/" +
                    std::to_string(size));
        break;
      case Ask::kUnsatisfiable: {
        auto refusal = Refusal(req, http::status::range_not_satisfiable,
                               "Requested Range Not Satisfiable");
        refusal.set(http::field::content_range,
                    "bytes */" + std::to_string(size));
        return refusal;
      }
    }
  }
  res.set(http::field::content_type, name == kSums
                                         ? "text/plain; charset=utf-8"
                                         : "application/octet-stream");
  res.set(http::field::accept_ranges, "bytes");
  res.file = net::FileRange{std::move(file), part.offset, part.length};
  return res;
}

}  // namespace tarvo::relay
