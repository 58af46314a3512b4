#pragma once
// vek::gateway::HttpServer: the gateway's one HTTP server (Boost.Beast) for
// --http ADDR:PORT: the live streams, the viewer page, the metrics when
// asked, and whatever else registers a route (HttpRoutes.h).
//
// A request's head is read (at most Limits::header bytes), matched to a
// route (none: 404; the path but not the method: 405 with Allow; a path
// that does not parse: 400; each with its reason), checked by the route's
// access check or the server's default one, and only then is its body read
// (at most the route's bodyLimit: 413). The handler gets an HttpExchange
// and answers through it, at once or later from any thread:
//   - respond(): one whole answer; the connection then reads the next
//     request (keep-alive);
//   - stream(): a chunked body sent piece by piece (HttpStream) until it
//     is closed or the peer goes;
//   - websocket(): the socket is taken over as a WebSocket whose binary
//     messages are the pieces (the request must be an upgrade).
// A handler that drops its exchange without answering gets a 500 sent for
// it. The error answers go through the error page hook, plain text unless
// set_error_page() says otherwise (an API may answer JSON).
//
// Connections beyond Limits::connections are closed at once; a client that
// sends no request within Limits::idle is dropped; a streamed piece that
// cannot be written within Limits::write ends its stream. What a stream
// queues is the sender's to bound (HttpStream::queued_bytes()).
//
// TLS: the connection code is a template over the byte stream
// (HttpServer.cpp), so a TLS stream (beast::ssl_stream) slots in beside the
// plain one without touching the routes or the handlers.
//
// Ownership: the owner (main) owns the server and stops it (or lets its
// destructor stop it) before anything its handlers read goes away. An
// exchange or a stream keeps its connection alive while a handler holds it.
// Thread safety: add(), set_*() before start(); start() and stop() from the
// owner's thread; handlers run on the server's threads (Limits::threads of
// them), one connection's work on one strand at a time; HttpExchange and
// HttpStream methods from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpRoutes.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
}
}  // namespace asio
}  // namespace boost

namespace vek {
namespace gateway {

// A body that goes out piece by piece: a chunked HTTP body, or a
// WebSocket's binary messages.
class HttpStream {
 public:
  using Piece = std::shared_ptr<const std::string>;
  virtual ~HttpStream() = default;
  // Queues a piece (an empty one is skipped); false once the stream ended.
  virtual bool send(Piece piece) = 0;
  // Bytes queued so far, and of them those written to the socket.
  virtual std::uint64_t queued_bytes() const = 0;
  virtual std::uint64_t written_bytes() const = 0;
  // Ends the stream after what is queued (the last chunk; a WebSocket close).
  virtual void close() = 0;
  // The same with a reason a WebSocket's close frame carries (code 1011;
  // the page shows it); a chunked body ends as with close().
  virtual void close_with(const std::string& reason) = 0;
  // Ends it at once, dropping what is queued, and closes the connection.
  virtual void abort() = 0;
  virtual bool ended() const = 0;
};

class HttpExchange {
 public:
  using OnEnd = std::function<void()>;
  using OnMessage = std::function<void(const std::string&)>;
  using OnOpen = std::function<void(const std::shared_ptr<HttpStream>&)>;

  virtual ~HttpExchange() = default;
  const HttpRequest& request() const { return m_request; }
  // One whole answer. A HEAD request gets the head only.
  virtual void respond(HttpResponse response) = 0;
  // An error answer through the server's error page hook.
  virtual void fail(beasthttp::status status, const std::string& reason) = 0;
  // Sends `head` with a chunked body and returns the stream of its pieces;
  // `onEnd` runs once (on a server thread) when the stream ends for any
  // reason. A HEAD request gets the head and a stream that has ended.
  virtual std::shared_ptr<HttpStream> stream(HttpHead head, OnEnd onEnd) = 0;
  // Accepts the WebSocket upgrade and returns its stream: what is sent
  // before the handshake is done waits for it. `onOpen` runs once the
  // handshake is done (not at all when it fails), `onEnd` once when the
  // stream ends, `onMessage` with each text or binary message the peer
  // sends (at most Limits::message bytes; more ends the stream). Not an
  // upgrade: 426, and a stream that has ended.
  virtual std::shared_ptr<HttpStream> websocket(OnOpen onOpen, OnEnd onEnd, OnMessage onMessage = OnMessage()) = 0;

 protected:
  explicit HttpExchange(HttpRequest request) : m_request(std::move(request)) {}
  HttpRequest m_request;
};

class HttpServer {
 public:
  struct Limits {
    std::uint32_t header = 8192;        // bytes of a request's head
    std::size_t connections = 8192;     // open at once
    std::chrono::seconds idle{30};      // for a request to come
    std::chrono::seconds write{20};     // for one write of a stream to complete
    std::size_t message = 64 * 1024;    // a WebSocket message from the peer
    int threads = 2;
  };
  using ErrorPage = std::function<HttpResponse(const HttpRequest&, beasthttp::status, const std::string& reason)>;

  HttpServer();
  explicit HttpServer(Limits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before start(). False with `error` for a pattern that does not parse.
  bool add(HttpRoute route, std::string& error);
  // The check of routes that have none of their own.
  void set_default_check(HttpAccessCheck check);
  // The answers the server makes itself (400, 404, 405, 413, 431, 500).
  void set_error_page(ErrorPage page);
  // HTTPS with the PEM certificate (chain) and key: before start(); false
  // with `error` when they do not load. TLS 1.2 and later.
  bool use_tls(const std::string& certFile, const std::string& keyFile, std::string& error);
  bool tls() const { return m_tls != nullptr; }

  // Binds and starts serving; false with `error` (address in use, ...).
  bool start(const std::string& address, int port, std::string& error);
  // Stops serving: open connections and streams end (their onEnd runs).
  void stop();
  // The bound port (useful when started on port 0).
  int port() const { return m_port; }
  // Connections open now.
  std::size_t connections() const;

  struct Impl;

 private:
  Limits m_limits;
  HttpRoutes m_routes;
  HttpAccessCheck m_defaultCheck;
  ErrorPage m_errorPage;
  std::shared_ptr<boost::asio::ssl::context> m_tls;
  std::shared_ptr<Impl> m_impl;
  std::vector<std::thread> m_threads;
  int m_port = 0;
};

}  // namespace gateway
}  // namespace vek
