#pragma once
// The HTTP API (HttpApi.h), its event stream (EventStreams.h), the
// console's pages and the captured pictures on the gateway's HttpServer,
// with the access check every other route of the server (the live view,
// the metrics) gets too: a login (Bearer token or the console's cookie)
// for everything but /api/health, /api/login and the console's own page,
// script and style sheet (the login form: they hold no data), and the
// request rate per address.
//
// Answers carry no-store caching, nosniff and, for the pages, a content
// security policy of the gateway's own origin alone (no script from
// anywhere else, none inline).
//
// Ownership: main() owns the server, the API and the streams; the routes
// borrow the API and the streams, which outlive the server.

#include <string>

#include "EventStreams.h"
#include "HttpApi.h"
#include "HttpServer.h"

namespace vek {
namespace gateway {

struct ConsoleSettings {
  std::string pictureDir;  // the record directory: captured pictures; empty: none
  bool tls = false;        // the server speaks HTTPS (cookies get Secure)
  // The live view's pages and streams (/live/, /replay/, /direct/) without
  // a login: for a gateway on loopback with no --users, a person's own
  // machine. The API and the console need a login always.
  bool openViews = false;
};

// Adds the routes and sets the server's default check and error page;
// false with `error`.
bool add_console(HttpServer& server, HttpApi& api, EventStreams& streams, const ConsoleSettings& settings,
                 std::string& error);

// The check of a route that needs a login: the request rate and a valid
// Bearer token or session (the metrics server's off loopback too).
HttpAccessCheck login_check(HttpApi& api, bool tls);

// The request as the API sees it.
ApiRequest api_request(const HttpRequest& r, bool tls);
// The API's answer for `r`.
HttpResponse http_answer(const HttpRequest& r, const ApiAnswer& a);

// A picture's name as the recorder makes it: letters, digits, '_', '-' and
// '.', ending ".jpg", no leading '.', at most 255 bytes.
bool picture_name(const std::string& name);

}  // namespace gateway
}  // namespace vek
