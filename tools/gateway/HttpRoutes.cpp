/*
 * Turns route patterns into lists of segments when they are added, and later compares a request's
 * path with those lists to find the handler. add() and match() cut paths with the same
 * split_path(), so pattern and path line up segment by segment. match() compares literals with the
 * decoded text, but takes captures from the raw text and decodes them afterwards. The percent
 * coding and the plain-text answer are free functions that need no table.
 */
#include "HttpRoutes.h"

#include <algorithm>

namespace vek {
namespace gateway {

namespace {

// The -1 for a character that is no hex digit is what percent_decode() tests to refuse a bad
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw segments of a path that begins with '/': "/a/b" -> {"a", "b"};
// "/" -> {""}.
std::vector<std::string> split_path(const std::string& path) {
  // Position 1 skips the leading '/', which both callers have checked; with an empty path substr()
  // would throw. A trailing slash gives an empty segment, so "/a/" is {"a", ""} and not the same
  // path as "/a".
  std::vector<std::string> out;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    out.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// HEAD is added where only GET is listed, to agree with allows(): {GET, POST} gives "GET, POST,
// HEAD".
std::string allow_list(const std::vector<beasthttp::verb>& methods) {
  std::vector<beasthttp::verb> all = methods;
  if (std::find(all.begin(), all.end(), beasthttp::verb::get) != all.end() &&
      std::find(all.begin(), all.end(), beasthttp::verb::head) == all.end())
    all.push_back(beasthttp::verb::head);
  std::string out;
  for (const beasthttp::verb v : all) {
    if (!out.empty()) out += ", ";
    out += std::string(beasthttp::to_string(v));
  }
  return out;
}

bool allows(const std::vector<beasthttp::verb>& methods, beasthttp::verb method) {
  for (const beasthttp::verb v : methods)
    if (v == method || (v == beasthttp::verb::get && method == beasthttp::verb::head)) return true;
  return false;
}

}  // namespace

HttpResponse http_text(const HttpRequest& request, beasthttp::status status, const std::string& reason) {
  HttpResponse r{status, request.message.version()};
  r.set(beasthttp::field::server, "devlink-gateway");
  r.set(beasthttp::field::content_type, "text/plain; charset=utf-8");
  r.set(beasthttp::field::cache_control, "no-store");
  r.keep_alive(request.message.keep_alive());
  r.body() = reason + "\n";
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  r.prepare_payload();
  return r;
}

// `out` is cleared first, so it must not be the same string as `text`. On false it holds what was
// decoded up to the bad escape. A '+' stays a '+'.
bool percent_decode(const std::string& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2 and fails, while "%41" has size 3 and gives 4 *
    // 16 + 1 = 65, an 'A'.
    if (i + 2 >= text.size()) return false;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A plain char may be negative for bytes from 0x80 up, and c >> 4 would then index before
    // kHex. The byte 0xE9 gives "%E9".
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The entry is built aside and appended last, so a refused pattern leaves the table as it was.
bool HttpRoutes::add(HttpRoute route, std::string& error) {
  if (route.pattern.empty() || route.pattern[0] != '/') {
    error = "a route's pattern begins with '/': " + route.pattern;
    return false;
  }
  if (route.methods.empty() || !route.handler) {
    error = "a route needs a method and a handler: " + route.pattern;
    return false;
  }
  Entry e;
  for (const std::string& s : split_path(route.pattern)) {
    Segment seg;
    if (!s.empty() && s[0] == '{') {
      const std::size_t close = s.find('}');
      // close == 1 is "{}", a capture without a name. The name is not stored: a handler knows its
      // parameters by their order alone.
      if (close == std::string::npos || close == 1) {
        error = "a capture is {name}: " + route.pattern;
        return false;
      }
      seg.capture = true;
      seg.literal = s.substr(close + 1);
      seg.rest = s[close - 1] == '*';
      if (seg.rest && !seg.literal.empty()) {
        error = "a rest capture {name*} has no suffix: " + route.pattern;
        return false;
      }
    } else {
      seg.literal = s;
    }
    // Looks at the segment before this one, so a rest capture is refused only when something
    // follows it.
    if (!e.segments.empty() && e.segments.back().rest) {
      error = "a rest capture {name*} comes last: " + route.pattern;
      return false;
    }
    e.segments.push_back(seg);
  }
  e.route = std::move(route);
  m_routes.push_back(std::move(e));
  return true;
}

// The route in the result points into the table, so a later add() may leave it dangling.
HttpRoutes::Result HttpRoutes::match(beasthttp::verb method, const std::string& path) const {
  Result r;
  if (path.empty() || path[0] != '/') {
    r.match = Match::BadPath;
    r.reason = "the request target is not a path";
    return r;
  }
  const std::vector<std::string> raw = split_path(path);
  std::vector<std::string> decoded(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!percent_decode(raw[i], decoded[i])) {
      r.match = Match::BadPath;
      r.reason = "bad percent-encoding in the path";
      return r;
    }
    // No route serves a path that climbs or names its own directory, so
    // such a path is refused before any handler sees it.
    if (decoded[i] == "." || decoded[i] == "..") {
      r.match = Match::BadPath;
      r.reason = "the path holds a '.' or '..' segment";
      return r;
    }
  }
  // Gathers the methods of routes whose path fits but whose method does not. A later route may
  // still serve the method, so the search goes on.
  std::string allowed;
  for (const Entry& e : m_routes) {
    const bool rest = e.segments.back().rest;
    // "/live/{rest*}" has 2 segments and fits paths of 2 or more; without a rest capture the
    // counts must be equal.
    if (rest ? decoded.size() < e.segments.size() : e.segments.size() != decoded.size()) continue;
    std::vector<std::string> params;
    bool ok = true;
    for (std::size_t i = 0; ok && i < decoded.size(); ++i) {
      // Past the pattern's end the index stays on its last segment, so the rest capture takes each
      // segment that remains.
      const Segment& seg = e.segments[std::min(i, e.segments.size() - 1)];
      if (seg.rest) {
        ok = !raw[i].empty();
        params.push_back(raw[i]);
        continue;
      }
      const std::string& d = decoded[i];
      if (!seg.capture) {
        ok = d == seg.literal;
        continue;
      }
      // A capture with a suffix takes the raw segment's text before it, so
      // an encoded suffix ("%2Emp4") is part of the capture, not the suffix.
      const std::string& s = raw[i];
      // '<=' keeps a capture non-empty: with the suffix ".mp4", "cam.mp4" gives "cam", but ".mp4"
      // alone does not match.
      if (s.size() <= seg.literal.size() || s.compare(s.size() - seg.literal.size(), seg.literal.size(), seg.literal) != 0) {
        ok = false;
        continue;
      }
      std::string value;
      percent_decode(s.substr(0, s.size() - seg.literal.size()), value);
      params.push_back(value);
    }
    if (!ok) continue;
    if (!allows(e.route.methods, method)) {
      if (!allowed.empty()) allowed += ", ";
      allowed += allow_list(e.route.methods);
      continue;
    }
    r.match = Match::Found;
    r.route = &e.route;
    r.params = std::move(params);
    return r;
  }
  if (!allowed.empty()) {
    r.match = Match::WrongMethod;
    r.reason = allowed;
  } else {
    r.reason = "no such page";
  }
  return r;
}

}  // namespace gateway
}  // namespace vek
