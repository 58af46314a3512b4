#pragma once
// The HTTP server's request model and route table, apart from any socket:
// a request as handlers see it, the answers built the same way everywhere,
// and the table that maps a method and a path to a handler. Pure, so the
// matching rules are tested as a table.
//
// Patterns are paths of segments; a segment is a literal ("live"), a
// capture ("{id}": one whole non-empty segment) or a capture with a literal
// suffix ("{channel}.mp4"), or, last, a rest capture ("{rest*}": one or
// more segments, each a parameter of its own, still percent-encoded, for
// the handler to read its own way). Captures are handed to the handler
// percent-decoded, in order; a path is split at its raw '/' first, so an id
// holding "%2F" stays one segment. Routes are tried in the order they were
// added: add the more specific one first ("{channel}.mp4" before
// "{channel}").
//
// Thread safety: a table is filled before the server starts and only read
// after; match() from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace vek {
namespace gateway {

namespace beasthttp = boost::beast::http;

using HttpResponse = beasthttp::response<beasthttp::string_body>;
using HttpHead = beasthttp::response<beasthttp::empty_body>;

struct HttpRequest {
  beasthttp::request<beasthttp::string_body> message;  // the head, and the body the route let in
  std::string path;                  // the target up to '?', as sent (percent-encoded)
  std::string query;                 // after '?', as sent
  std::vector<std::string> params;   // the route's captures, decoded
  std::string remote;                // the peer, "ADDR:PORT"
  bool websocket = false;            // an Upgrade: websocket request
};

// A plain-text answer: `reason` and a line feed, with the request's
// version and keep-alive.
HttpResponse http_text(const HttpRequest& request, beasthttp::status status, const std::string& reason);

// Percent-decodes one path segment; false for a '%' not followed by two
// hex digits.
bool percent_decode(const std::string& text, std::string& out);
// Percent-encodes every byte but letters, digits and "-._~" (for URLs the
// gateway prints).
std::string percent_encode(const std::string& text);

// A request that passed the route's access check. The exchange answers it
// (HttpServer.h); a handler may keep it and answer later, from any thread.
class HttpExchange;
using HttpHandler = std::function<void(const std::shared_ptr<HttpExchange>&)>;
// Denies a request with the answer returned (401, 403, ...), or lets it
// through with nullopt. Runs on the server's threads before the body is
// read.
using HttpAccessCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct HttpRoute {
  std::vector<beasthttp::verb> methods;  // GET lets HEAD in too
  std::string pattern;
  HttpHandler handler;
  HttpAccessCheck check;      // empty: the server's default check, if any
  std::size_t bodyLimit = 0;  // bytes of body the route takes; more is 413
};

class HttpRoutes {
 public:
  // False with `error` for a pattern that does not parse.
  bool add(HttpRoute route, std::string& error);

  enum class Match { Found, NotFound, WrongMethod, BadPath };
  struct Result {
    Match match = Match::NotFound;
    const HttpRoute* route = nullptr;
    std::vector<std::string> params;
    std::string reason;  // for NotFound, WrongMethod ("GET, HEAD": the Allow list) and BadPath
  };
  // `path` as sent: percent-encoded, beginning with '/'.
  Result match(beasthttp::verb method, const std::string& path) const;
  bool empty() const { return m_routes.empty(); }

 private:
  struct Segment {
    bool capture = false;
    bool rest = false;
    std::string literal;  // the whole segment, or a capture's suffix
  };
  struct Entry {
    HttpRoute route;
    std::vector<Segment> segments;
  };
  std::vector<Entry> m_routes;
};

}  // namespace gateway
}  // namespace vek
