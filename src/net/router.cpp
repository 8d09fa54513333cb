// Method-and-path routing.
//
// Patterns: "[METHOD ]/seg/seg", where a segment "{name}" takes one non-empty
// path segment, a final "/" makes the pattern a prefix of every path below it,
// and "/{$}" is the root path alone. Paths are matched segment by segment
// after percent-decoding each segment (so "%2F" stays inside its segment);
// captured values are decoded. No path cleaning and no redirects.
//
// The most specific matching pattern wins: a whole-path pattern over a
// prefix, a literal segment over a wildcard at the first place they differ,
// a longer prefix over a shorter one, and a pattern with a method over one
// without.

#include <algorithm>
#include <stdexcept>

#include "net/http.h"

namespace tarvo::net {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape is kept as written.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// "/" -> {""}, "/a/b" -> {"a","b"}, "/a/" -> {"a",""}.
std::vector<std::string> SplitPath(std::string_view path, bool decode) {
  std::vector<std::string> segs;
  if (path.empty() || path[0] != '/') return segs;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? path.npos : slash - start);
    segs.push_back(decode ? Unescape(seg) : std::string(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

bool IsWildcard(const std::string& seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

std::string WildcardName(const std::string& seg) {
  return seg.substr(1, seg.size() - 2);
}

}  // namespace

void Router::Handle(const std::string& pattern, Handler h) {
  Route r;
  std::string path = pattern;
  auto space = pattern.find(' ');
  if (space != std::string::npos) {
    r.method = pattern.substr(0, space);
    path = pattern.substr(space + 1);
    while (!path.empty() && path[0] == ' ') path.erase(0, 1);
  }
  if (path.empty() || path[0] != '/')
    throw std::invalid_argument("bad route pattern: " + pattern);
  if (path == "/{$}") {
    r.root_only = true;
  } else {
    r.segments = SplitPath(path, false);
    if (!r.segments.empty() && r.segments.back().empty()) {
      r.prefix = true;  // trailing slash: everything below
      r.segments.pop_back();
    }
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

namespace {

bool PathMatches(const std::vector<std::string>& pat, bool root_only,
                 bool prefix, const std::vector<std::string>& segs) {
  if (root_only) return segs.size() == 1 && segs[0].empty();
  if (prefix ? segs.size() <= pat.size() : segs.size() != pat.size())
    return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (IsWildcard(pat[i])) {
      if (segs[i].empty()) return false;
    } else if (pat[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

bool MethodMatches(const std::string& route_method, std::string_view method) {
  if (route_method.empty() || route_method == method) return true;
  return route_method == "GET" && method == "HEAD";
}

}  // namespace

asio::awaitable<HttpResponse> Router::Serve(HttpRequest& req) {
  const auto segs = SplitPath(req.path(), true);
  const std::string method(req.message().method_string());

  // a more specific than b?
  auto more_specific = [](const Route& a, const Route& b) {
    const bool a_whole = !a.prefix, b_whole = !b.prefix;
    if (a_whole != b_whole) return a_whole;
    if (a.prefix) {
      if (a.segments.size() != b.segments.size())
        return a.segments.size() > b.segments.size();
    }
    if (a.root_only != b.root_only) return a.root_only;
    for (size_t i = 0; i < std::min(a.segments.size(), b.segments.size());
         ++i) {
      bool aw = IsWildcard(a.segments[i]), bw = IsWildcard(b.segments[i]);
      if (aw != bw) return !aw;
    }
    return !a.method.empty() && b.method.empty();
  };

  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (!PathMatches(r.segments, r.root_only, r.prefix, segs)) continue;
    if (!MethodMatches(r.method, method)) {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    if (!best || more_specific(r, *best)) best = &r;
  }

  if (!best) {
    if (allowed.empty())
      co_return TextResponse(req, http::status::not_found,
                             "404 page not found");
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    auto res = TextResponse(req, http::status::method_not_allowed,
                            "Method Not Allowed");
    res.set(http::field::allow, allow);
    co_return res;
  }

  for (size_t i = 0; i < best->segments.size() && i < segs.size(); ++i) {
    if (IsWildcard(best->segments[i]))
      req.SetPathValue(WildcardName(best->segments[i]), segs[i]);
  }
  co_return co_await best->handler(req);
}

Handler Router::AsHandler() {
  return [this](HttpRequest& req) { return Serve(req); };
}

}  // namespace tarvo::net
