/*
 * Puts the HttpApi on an HttpServer: add_console() registers the pages, the API routes, the
 * captured pictures and the event stream. Before a handler runs, a check charges the address's
 * request rate and, where the route is not public, verifies the login; logged_in() then
 * authenticates again to obtain the Caller and passes an ApiRequest on. Answers come back through
 * reply_to(), which turns an ApiAnswer into a response on the same exchange. Handlers hold
 * references to the api and the streams, so both must outlive the server.
 */
#include "HttpConsole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "EmbeddedFiles.h"

namespace vek {
namespace gateway {

namespace {

constexpr std::size_t kCommandBody = 16 * 1024;
constexpr std::size_t kLoginBody = 4 * 1024;
constexpr std::size_t kMaxPicture = 16u << 20;
// Scripts fall under default-src, so only the gateway's own files run and an inline script in the
// page would not. The data: and blob: sources are opened for pictures and video alone.
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; "
    "frame-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'self'; object-src 'none'";

// A missing header gives an empty string, so HttpApi treats a missing and an empty one alike.
std::string header(const HttpRequest& r, beasthttp::field f) {
  const auto it = r.message.find(f);
  return it == r.message.end() ? std::string() : std::string(it->value());
}

std::string header(const HttpRequest& r, const char* name) {
  const auto it = r.message.find(name);
  return it == r.message.end() ? std::string() : std::string(it->value());
}

// no-cache lets a browser keep a page but makes it ask before reuse; no-store keeps API answers
// out of caches altogether.
void secure_headers(HttpResponse& res, bool page) {
  res.set(beasthttp::field::cache_control, page ? "no-cache" : "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  if (page) {
    res.set("Content-Security-Policy", kPagePolicy);
    res.set("X-Frame-Options", "SAMEORIGIN");
  }
}

HttpResponse file_answer(const HttpRequest& r, const EmbeddedFile& f, const char* type) {
  HttpResponse res(beasthttp::status::ok, r.message.version());
  res.set(beasthttp::field::content_type, type);
  res.body().assign(reinterpret_cast<const char*>(f.data), f.size);
  res.keep_alive(r.message.keep_alive());
  secure_headers(res, true);
  // Must come after the body is set, as it works out Content-Length from it.
  res.prepare_payload();
  return res;
}

// Public routes: only the request rate.
HttpAccessCheck rate_only(HttpApi& api, bool tls) {
  return [&api, tls](const HttpRequest& r) -> std::optional<HttpResponse> {
    ApiAnswer denial;
    if (!api.admit(api_request(r, tls), denial, HttpApi::Clock::now())) return http_answer(r, denial);
    return std::nullopt;
  };
}

// Every other route: the rate and a login.
HttpAccessCheck login_needed(HttpApi& api, bool tls) {
  return [&api, tls](const HttpRequest& r) -> std::optional<HttpResponse> {
    const ApiRequest a = api_request(r, tls);
    ApiAnswer denial;
    Caller caller;
    const auto now = HttpApi::Clock::now();
    // The rate comes first, so a request over the limit is refused without its token being checked
    // or counted as a failed login. The caller found here is dropped, since a check returns
    // nothing but a refusal.
    if (!api.admit(a, denial, now) || !api.authenticate(a, caller, denial, now)) return http_answer(r, denial);
    return std::nullopt;
  };
}

// The login a request passed the check with.
bool caller_of(HttpApi& api, const ApiRequest& a, Caller& caller, ApiAnswer& denial) {
  // Calls authenticate() but not admit(), so this second look does not charge the address's rate
  // again.
  return api.authenticate(a, caller, denial, HttpApi::Clock::now());
}

// The closure shares ownership of the exchange, which keeps it and its request alive until a
// queued command has answered.
ApiReply reply_to(const std::shared_ptr<HttpExchange>& ex) {
  return [ex](ApiAnswer a) { ex->respond(http_answer(ex->request(), a)); };
}

using Call = std::function<void(HttpApi&, const ApiRequest&, const Caller&, const ApiReply&)>;

HttpHandler logged_in(HttpApi& api, bool tls, Call call) {
  return [&api, tls, call](const std::shared_ptr<HttpExchange>& ex) {
    const ApiRequest a = api_request(ex->request(), tls);
    Caller caller;
    ApiAnswer denial;
    // Can fail though the check passed, as a session may expire or be logged out between the two.
    if (!caller_of(api, a, caller, denial)) {
      ex->respond(http_answer(ex->request(), denial));
      return;
    }
    call(api, a, caller, reply_to(ex));
  };
}

// An empty check leaves the route to the default check that add_console() sets.
bool add(HttpServer& s, std::vector<beasthttp::verb> methods, const std::string& pattern, HttpHandler h,
         HttpAccessCheck check, std::size_t body, std::string& error) {
  HttpRoute r;
  r.methods = std::move(methods);
  r.pattern = pattern;
  r.handler = std::move(h);
  r.check = std::move(check);
  r.bodyLimit = body;
  return s.add(std::move(r), error);
}

}  // namespace

HttpAccessCheck login_check(HttpApi& api, bool tls) { return login_needed(api, tls); }

// Accepts plain file names only; '/' is not among the characters allowed, so the name cannot leave
// the picture directory. The shortest is "a.jpg" with 5 characters, while "a..jpg" passes the
// character test and fails on the ".." at the end. The length test must come first, because the
// suffix comparison needs at least 4 characters.
bool picture_name(const std::string& name) {
  if (name.size() < 5 || name.size() > 255 || name[0] == '.' || name.compare(name.size() - 4, 4, ".jpg") != 0)
    return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.find("..") == std::string::npos;
}

ApiRequest api_request(const HttpRequest& r, bool tls) {
  ApiRequest a;
  a.method = std::string(r.message.method_string());
  a.path = r.path;
  a.params = r.params;
  a.query = r.query;
  a.body = r.message.body();
  a.remote = r.remote;
  a.authorization = header(r, beasthttp::field::authorization);
  a.cookie = header(r, beasthttp::field::cookie);
  a.consoleHeader = header(r, "X-Devlink-Console");
  a.lastEventId = header(r, "Last-Event-ID");
  a.tls = tls;
  return a;
}

HttpResponse http_answer(const HttpRequest& r, const ApiAnswer& a) {
  HttpResponse res(static_cast<beasthttp::status>(a.status), r.message.version());
  res.set(beasthttp::field::content_type, a.contentType);
  // insert() adds a field where set() would replace one of the same name, so an answer may carry a
  // header more than once.
  for (const auto& h : a.headers) res.insert(h.first, h.second);
  res.body() = a.body;
  res.keep_alive(r.message.keep_alive());
  secure_headers(res, false);
  res.prepare_payload();
  return res;
}

bool add_console(HttpServer& server, HttpApi& api, EventStreams& streams, const ConsoleSettings& settings,
                 std::string& error) {
  const bool tls = settings.tls;
  const auto GET = std::vector<beasthttp::verb>{beasthttp::verb::get};
  const auto POST = std::vector<beasthttp::verb>{beasthttp::verb::post};
  if (settings.openViews) {
    HttpAccessCheck login = login_needed(api, tls);
    HttpAccessCheck rate = rate_only(api, tls);
    // Both checks are built once and copied into the closure. The slash that ends each prefix
    // matters: "/live/1" needs only the rate, while "/live" still needs a login.
    server.set_default_check([login, rate](const HttpRequest& r) {
      const bool view = r.path.compare(0, 6, "/live/") == 0 || r.path.compare(0, 8, "/replay/") == 0 ||
                        r.path.compare(0, 8, "/direct/") == 0;
      return view ? rate(r) : login(r);
    });
  } else {
    server.set_default_check(login_needed(api, tls));
  }
  server.set_error_page([](const HttpRequest& r, beasthttp::status s, const std::string& reason) {
    // Under /api/ the errors the server raises itself are JSON too, so a client has one form to
    // read; other paths get plain text.
    if (r.path.compare(0, 5, "/api/") != 0) return http_text(r, s, reason);
    return http_answer(r, api_error(static_cast<int>(s), reason));
  });

  // The console's own files: the login form needs no login.
  struct Page {
    const char* path;
    const char* file;
    const char* type;
  };
  static const Page kPages[] = {{"/", "console/index.html", "text/html; charset=utf-8"},
                                {"/console.js", "console/console.js", "text/javascript; charset=utf-8"},
                                {"/console.css", "console/console.css", "text/css; charset=utf-8"}};
  for (const Page& p : kPages) {
    // A missing file stops the setup here instead of failing at the first request for it.
    const EmbeddedFile* f = embedded_file(p.file);
    if (f == nullptr) {
      error = std::string("the console's ") + p.file + " is not built in";
      return false;
    }
    const char* type = p.type;
    if (!add(server, GET, p.path,
             [f, type](const std::shared_ptr<HttpExchange>& ex) { ex->respond(file_answer(ex->request(), *f, type)); },
             rate_only(api, tls), 0, error))
      return false;
  }
  const EmbeddedFile* spec = embedded_file("openapi.yaml");
  bool ok = spec != nullptr &&
            add(server, GET, "/api/openapi.yaml",
                [spec](const std::shared_ptr<HttpExchange>& ex) {
                  HttpResponse res = file_answer(ex->request(), *spec, "application/yaml");
                  ex->respond(std::move(res));
                },
                HttpAccessCheck(), 0, error);

  // The && chain stops at the first route that fails, so error still tells about that one.
  ok = ok &&
       add(server, GET, "/api/health",
           [&api](const std::shared_ptr<HttpExchange>& ex) { api.health(api_request(ex->request(), false), reply_to(ex)); },
           rate_only(api, tls), 0, error) &&
       add(server, POST, "/api/login",
           [&api, tls](const std::shared_ptr<HttpExchange>& ex) {
             api.login(api_request(ex->request(), tls), reply_to(ex), HttpApi::Clock::now());
           },
           rate_only(api, tls), kLoginBody, error) &&
       add(server, POST, "/api/logout",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest& r, const Caller&, const ApiReply& reply) {
             // Wrapped in logged_in(), so a logout by cookie also needs the console's header, and
             // another site's form cannot log a user out.
             a.logout(r, reply);
           }),
           HttpAccessCheck(), kLoginBody, error) &&
       add(server, GET, "/api/me",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest&, const Caller& c, const ApiReply& reply) { a.me(c, reply); }),
           HttpAccessCheck(), 0, error) &&
       add(server, GET, "/api/devices",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest& r, const Caller& c, const ApiReply& reply) {
             a.devices(r, c, reply);
           }),
           HttpAccessCheck(), 0, error) &&
       add(server, GET, "/api/devices/{id}",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest& r, const Caller& c, const ApiReply& reply) {
             a.device(r, c, reply);
           }),
           HttpAccessCheck(), 0, error) &&
       add(server, POST, "/api/devices/{id}/{command}",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest& r, const Caller& c, const ApiReply& reply) {
             // The captures keep the pattern's order, which device_command() relies on: {id} is
             // params[0] and {command} is params[1].
             a.device_command(r, c, reply);
           }),
           HttpAccessCheck(), kCommandBody, error) &&
       add(server, POST, "/api/commands/{command}",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest& r, const Caller& c, const ApiReply& reply) {
             a.command(r, c, reply);
           }),
           HttpAccessCheck(), kCommandBody, error) &&
       add(server, GET, "/api/streams",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest&, const Caller& c, const ApiReply& reply) {
             a.named("streams", c, reply);
           }),
           HttpAccessCheck(), 0, error) &&
       add(server, GET, "/api/recordings",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest&, const Caller& c, const ApiReply& reply) {
             a.named("recordings", c, reply);
           }),
           HttpAccessCheck(), 0, error) &&
       add(server, GET, "/api/jobs/{job}",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest& r, const Caller& c, const ApiReply& reply) {
             a.job(r, c, reply);
           }),
           HttpAccessCheck(), 0, error) &&
       add(server, GET, "/api/figures",
           logged_in(api, tls, [](HttpApi& a, const ApiRequest&, const Caller& c, const ApiReply& reply) {
             a.figures(c, reply);
           }),
           HttpAccessCheck(), 0, error);
  if (!ok) return false;

  // Captured pictures, by the name their record line gave.
  const std::string dir = settings.pictureDir;
  ok = add(server, GET, "/api/pictures/{name}",
           [dir](const std::shared_ptr<HttpExchange>& ex) {
             const HttpRequest& r = ex->request();
             const std::string name = r.params.empty() ? std::string() : r.params[0];
             if (dir.empty() || !picture_name(name)) {
               ex->respond(http_answer(r, api_error(404, "no such picture")));
               return;
             }
             // O_NOFOLLOW refuses a name that is a symbolic link. The checks below use the open
             // descriptor, not the path, so they are about the very file that is read.
             const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
             struct stat st {};
             // The order matters: fstat() needs a valid descriptor, and st means something only
             // once it has succeeded. Directories fail S_ISREG, and each case gets the same 404 as
             // a bad name.
             if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPicture)) {
               if (fd >= 0) ::close(fd);
               ex->respond(http_answer(r, api_error(404, "no such picture")));
               return;
             }
             std::string body(static_cast<std::size_t>(st.st_size), '\0');
             const ssize_t got = body.empty() ? 0 : ::read(fd, &body[0], body.size());
             ::close(fd);
             ApiAnswer a;
             a.contentType = "image/jpeg";
             // Cut to the bytes read() delivered, so a file that shrank in the meantime is not
             // padded with zero bytes.
             a.body = body.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0);
             ex->respond(http_answer(r, a));
           },
           HttpAccessCheck(), 0, error);
  if (!ok) return false;

  // The event stream.
  return add(server, GET, "/api/events",
             [&api, &streams](const std::shared_ptr<HttpExchange>& ex) {
               const HttpRequest& r = ex->request();
               const ApiRequest a = api_request(r, false);
               EventHistory::Filter filter;
               std::uint64_t after = 0;
               ApiAnswer denial;
               // Settled before the stream opens, since the status can no longer change once the
               // head is sent.
               if (!api.event_filter(a, filter, after, denial)) {
                 ex->respond(http_answer(r, denial));
                 return;
               }
               HttpHead head(beasthttp::status::ok, r.message.version());
               head.set(beasthttp::field::content_type, "text/event-stream");
               head.set(beasthttp::field::cache_control, "no-store");
               head.set("X-Content-Type-Options", "nosniff");
               // Asks a proxy such as nginx to pass each piece on at once instead of collecting
               // them.
               head.set("X-Accel-Buffering", "no");
               std::shared_ptr<HttpStream> s = ex->stream(std::move(head), [] {});
               if (!s || s->ended()) return;
               // Tells the browser to wait 2000 ms before it reconnects; the blank line ends the
               // block, as the event stream format requires. On reconnecting after an event with
               // an id it sends Last-Event-ID, from which event_filter() takes the start.
               s->send(std::make_shared<const std::string>("retry: 2000\n\n"));
               EventStreams::Client c;
               c.filter = std::move(filter);
               c.after = after;
               std::weak_ptr<HttpStream> weak = s;
               c.send = [s](const std::string& piece) { return s->send(std::make_shared<const std::string>(piece)); };
               // The bytes still waiting to go out: 5000 queued and 3200 written give 1800. It
               // holds the stream weakly and reports 0 once that is gone.
               c.backlog = [weak] {
                 const auto p = weak.lock();
                 return p ? p->queued_bytes() - p->written_bytes() : 0;
               };
               c.close = [s] { s->close(); };
               // The head is already handed over, so a refused client cannot get an error status
               // and its stream is closed instead. s is still valid here, as the closures in c
               // took copies of it.
               if (!streams.add(std::move(c))) s->close();
             },
             HttpAccessCheck(), 0, error);
}

}  // namespace gateway
}  // namespace vek
