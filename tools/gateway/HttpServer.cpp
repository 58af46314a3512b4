/*
 * Serves HTTP and WebSocket, with or without TLS, from a pool of threads that run one asio loop.
 * Each accepted socket becomes a Connection on a strand of its own: it reads a head, matches the
 * route, runs the access check, reads the body and hands the handler an exchange. The handler
 * answers through the exchange from any thread, and post() carries that answer back to the strand
 * as a response, a chunked stream or a WebSocket. start() copies the routes and settings, so they
 * must be in place before it. stop() first bars the loop to new posts, then joins the threads.
 */
#include "HttpServer.h"

#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace vek {
namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What the connections share with the server; they hold it, so it
// outlives each of them (one a handler still holds included). Immutable
// once serving, but for the counters and the stop flag.
struct Shared {
  // start() fills these in before the threads exist. They are read without a lock afterwards, so
  // nothing may write to them while serving.
  HttpServer::Limits limits;
  HttpRoutes routes;
  HttpAccessCheck defaultCheck;
  HttpServer::ErrorPage errorPage;
  std::shared_ptr<asio::ssl::context> tls;  // set: every connection is HTTPS
  // Held shared around every post to the loop, exclusively to set
  // `stopped`: once it is set, nothing reaches the loop any more.
  std::shared_mutex gate;
  bool stopped = false;  // guarded by gate
  // Counts Connection objects, not sockets: one that a handler still holds counts until it is
  // destroyed.
  std::atomic<std::size_t> open{0};
  std::mutex lock;  // the list below
  // Weak, so the list keeps no connection alive. Dead entries are removed when the next connection
  // is accepted.
  std::list<std::weak_ptr<void>> live;

  // A std::exception from the page hook falls back to the plain text, so a failing hook does not
  // cost the peer its error answer.
  HttpResponse error(const HttpRequest& r, beasthttp::status s, const std::string& reason) const {
    if (errorPage) {
      try {
        return errorPage(r, s, reason);
      } catch (const std::exception&) {
        // The plain page below.
      }
    }
    return http_text(r, s, reason);
  }
};

// The loop and the acceptor: the server's alone, gone at stop().
struct HttpServer::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Declared before the acceptor and so destroyed after it: the acceptor needs its loop when it
  // goes.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// The pieces gathered into one write at most.
constexpr std::size_t kGather = 64;

// One connection, on its strand. `Stream` is the byte stream under HTTP
// (beast::tcp_stream; a TLS stream over it for HTTPS).
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using Self = Connection<Stream>;
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;
  // m_executor is declared before m_stream and so is initialised first, which matters because
  // `stream` is moved from right after.
  Connection(std::shared_ptr<Shared> impl, Stream stream)
      : m_impl(std::move(impl)), m_executor(stream.get_executor()), m_stream(std::move(stream)) {
    ++m_impl->open;
  }
  ~Connection() { --m_impl->open; }

  // Separate from the constructor because shared_from_this() needs the shared_ptr to exist. The
  // callbacks hold `self`, so a pending operation keeps the connection alive; with none pending
  // and no handler holding it, it is destroyed.
  void run() {
    if constexpr (kTls) {
      // The handshake within the time a request has to come.
      lowest().expires_after(m_impl->limits.idle);
      m_stream->async_handshake(asio::ssl::stream_base::server,
                                [self = this->shared_from_this()](const beast::error_code& ec) {
                                  if (ec) return self->end();
                                  self->read_request();
                                });
    } else {
      read_request();
    }
  }

  // ---- from any thread ----

  void respond(HttpResponse response) {
    post([self = this->shared_from_this(), r = std::move(response)]() mutable { self->write_response(std::move(r)); });
  }
  void start_stream(HttpHead head, HttpExchange::OnEnd onEnd) {
    set_on_end(std::move(onEnd));
    post([self = this->shared_from_this(), h = std::move(head)]() mutable { self->write_stream_head(std::move(h)); });
  }
  // `handle` travels along so that onOpen gets the same stream object that the handler was given.
  void start_websocket(HttpExchange::OnOpen onOpen, HttpExchange::OnEnd onEnd, HttpExchange::OnMessage onMessage,
                       std::shared_ptr<HttpStream> handle) {
    set_on_end(std::move(onEnd));
    post([self = this->shared_from_this(), o = std::move(onOpen), m = std::move(onMessage),
          h = std::move(handle)]() mutable { self->accept_websocket(std::move(o), std::move(m), h); });
  }
  // The end hook is kept at once, so an end before the strand got to the
  // stream (stop(), the peer gone) still tells it.
  void set_on_end(HttpExchange::OnEnd onEnd) {
    bool endedAlready = false;
    {
      std::lock_guard<std::mutex> lk(m_queueLock);
      // Read under the lock that end() takes to fetch the hook. Either the hook is stored before
      // end() fetches it, or the end is seen here and this thread calls the hook; it is neither
      // lost nor called twice.
      endedAlready = m_ended.load();
      if (!endedAlready) m_onEnd = std::move(onEnd);
    }
    if (endedAlready && onEnd) onEnd();
  }
  bool send(HttpStream::Piece piece) {
    // An empty piece is not queued, because in chunked coding a chunk of size zero marks the end
    // of the body.
    if (!piece || piece->empty()) return !m_ended.load();
    {
      std::lock_guard<std::mutex> lk(m_queueLock);
      // False tells the caller that the piece was not taken. True means only that it was queued,
      // not that it will reach the peer.
      if (m_ended.load() || m_closing) return false;
      m_queued += piece->size();
      m_queue.push_back(std::move(piece));
      // One posted write_pieces() works through the whole queue, so further pieces post nothing
      // until it finds the queue empty and clears the flag under this same lock.
      if (m_kicked) return true;
      m_kicked = true;
    }
    post([self = this->shared_from_this()] { self->write_pieces(); });
    return true;
  }
  void close_stream(const std::string& reason = std::string()) {
    {
      std::lock_guard<std::mutex> lk(m_queueLock);
      if (m_ended.load() || m_closing) return;
      // From here send() refuses, so what is queued now is all that goes out before the end. Only
      // the first close counts, with its reason.
      m_closing = true;
      m_closeReason = reason;
    }
    // Posted even if a write is in flight: write_pieces() then returns at once, and the callback
    // of that write calls it again.
    post([self = this->shared_from_this()] { self->write_pieces(); });
  }
  // Unlike close_stream(), this drops what is still queued.
  void abort() {
    post([self = this->shared_from_this()] { self->end(); });
  }
  std::uint64_t queued() const { return m_queued.load(); }
  std::uint64_t written() const { return m_written.load(); }
  bool ended() const { return m_ended.load(); }
  // stop(): the loop has stopped and nothing posts to it any more. The
  // connection ends and lets go of everything of the loop's, so a handler
  // may hold it past the loop.
  void terminate() {
    // Before the resets, since end() closes the socket through the stream that they drop.
    end();
    m_ws.reset();
    m_stream.reset();
    // A default executor takes the place of the strand, which belongs to the loop that stop() is
    // about to destroy.
    m_executor = typename Stream::executor_type();
  }

 private:
  template <class F>
  void post(F&& f) {
    // Shared, so that threads can post side by side. stop() takes the gate exclusively and thus
    // waits for posts under way; otherwise a late answer could reach a loop that no longer exists.
    std::shared_lock<std::shared_mutex> lk(m_impl->gate);
    // The work is dropped without a word to the caller: an answer given after stop() goes nowhere.
    if (m_impl->stopped) return;
    asio::post(m_executor, std::forward<F>(f));
  }

  // ---- on the strand ----

  // The TCP stream under HTTP (under TLS for HTTPS): timers, the socket.
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(*m_stream); }

  void read_request() {
    // A parser takes one message only, so each request on a kept connection gets a new one.
    // m_buffer stays, as it may already hold the start of the next request.
    m_parser.emplace();
    m_parser->header_limit(m_impl->limits.header);
    // The route's limit is applied once the head is matched.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // One deadline for the whole request: on_header() does not renew it, so head and body together
    // must arrive within it, and so must the wait for the next request on a kept connection.
    lowest().expires_after(m_impl->limits.idle);
    beasthttp::async_read_header(*m_stream, m_buffer, *m_parser,
                                 [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                                   self->on_header(ec);
                                 });
  }

  // An answer the server makes: the request's head may be all there is.
  void refuse(beasthttp::status status, const std::string& reason, bool close) {
    HttpRequest r;
    // The error page and the plain text take version and keep-alive from this head. After
    // malformed input it may be incomplete.
    if (m_parser) r.message.base() = m_parser->get().base();
    HttpResponse resp = m_impl->error(r, status, reason);
    // Asked for where part of the request may be left unread: the next read would take those bytes
    // for a new request.
    if (close) resp.keep_alive(false);
    write_response(std::move(resp));
  }

  void on_header(const beast::error_code& ec) {
    if (ec == beasthttp::error::header_limit) return refuse(beasthttp::status::request_header_fields_too_large,
                                                            "the request's head is too large", true);
    // The peer is gone or was too slow, so the connection ends without an answer.
    if (ec == beasthttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return end();
    if (ec == beasthttp::error::body_limit)
      return refuse(beasthttp::status::payload_too_large, "the request body is too large", true);
    if (ec) return refuse(beasthttp::status::bad_request, "malformed request: " + ec.message(), true);
    const auto& head = m_parser->get();
    const beast::string_view target = head.target();
    // Without a '?' this is npos, and substr(0, npos) takes the whole target. "/live/a?x=1" gives
    // the path "/live/a" and the query "x=1".
    const std::size_t q = target.find('?');
    m_path = std::string(target.substr(0, q));
    m_query = q == beast::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    HttpRoutes::Result match = m_impl->routes.match(head.method(), m_path);
    switch (match.match) {
      case HttpRoutes::Match::BadPath: return refuse(beasthttp::status::bad_request, match.reason, true);
      case HttpRoutes::Match::NotFound:
        // The connection is kept only if the head was the whole request, with no body left in the
        // stream.
        return refuse(beasthttp::status::not_found, match.reason, !head.keep_alive() || !m_parser->is_done());
      case HttpRoutes::Match::WrongMethod: {
        HttpRequest r;
        r.message.base() = head.base();
        HttpResponse resp = m_impl->error(r, beasthttp::status::method_not_allowed,
                                          std::string(head.method_string()) + " is not served here; " + match.reason);
        // For WrongMethod the match's reason is the Allow list itself, such as "GET, HEAD". This
        // header is why the answer is built here and not by refuse().
        resp.set(beasthttp::field::allow, match.reason);
        if (!m_parser->is_done()) resp.keep_alive(false);  // its body is not read
        return write_response(std::move(resp));
      }
      case HttpRoutes::Match::Found: break;
    }
    // Points into the shared route table, which stays unchanged while serving and which this
    // connection keeps alive through m_impl.
    m_route = match.route;
    m_params = std::move(match.params);
    // A route's own check replaces the default one; they do not both run.
    const HttpAccessCheck& check = m_route->check ? m_route->check : m_impl->defaultCheck;
    if (check) {
      // The check sees the head, path, query, captures and peer. The body is not read yet and
      // `websocket` is not filled in, so a check cannot go by either.
      HttpRequest r;
      r.message.base() = head.base();
      r.path = m_path;
      r.query = m_query;
      r.params = m_params;
      r.remote = remote();
      std::optional<HttpResponse> denial;
      try {
        denial = check(r);
      } catch (const std::exception& e) {
        // A check that throws refuses the request; the handler is not reached.
        return refuse(beasthttp::status::internal_server_error, std::string("access check failed: ") + e.what(), true);
      }
      if (denial) {
        denial->keep_alive(false);  // its body, if any, is not read
        return write_response(std::move(*denial));
      }
    }
    // No body is to come, so this goes straight to the step that a request with a body reaches
    // after async_read().
    if (m_parser->is_done()) return on_body(beast::error_code());
    if (m_route->bodyLimit == 0)
      return refuse(beasthttp::status::payload_too_large, "this page takes no request body", true);
    // With a limit of 1000, a declared length of 1001 is refused without reading on. A chunked
    // body declares no length, so the parser's limit below has to catch it during the read.
    const auto length = m_parser->content_length();
    if (length && *length > m_route->bodyLimit)
      return refuse(beasthttp::status::payload_too_large,
                    "the request body is over " + std::to_string(m_route->bodyLimit) + " bytes", true);
    m_parser->body_limit(m_route->bodyLimit);
    // The same buffer as for the head, because the start of the body may have arrived with it.
    beasthttp::async_read(*m_stream, m_buffer, *m_parser,
                          [self = this->shared_from_this()](const beast::error_code& e, std::size_t) {
                            self->on_body(e);
                          });
  }

  void on_body(const beast::error_code& ec) {
    if (ec == beasthttp::error::body_limit)
      return refuse(beasthttp::status::payload_too_large,
                    "the request body is over " + std::to_string(m_route->bodyLimit) + " bytes", true);
    // A body that breaks off or is malformed gets no answer; the connection just ends.
    if (ec) return end();
    // No deadline runs while the handler works, as it may answer much later. The next write sets
    // its own.
    lowest().expires_never();
    HttpRequest r;
    r.message = m_parser->release();
    m_parser.reset();
    r.path = std::move(m_path);
    r.query = std::move(m_query);
    r.params = std::move(m_params);
    r.remote = remote();
    r.websocket = websocket::is_upgrade(r.message);
    // Kept here because the request moves into the exchange, while writing the answer still needs
    // its method and version.
    m_head = r.message.method() == beasthttp::verb::head;
    m_version = r.message.version();
    const HttpRoute* route = m_route;
    auto exchange = make_exchange(std::move(r));
    try {
      // The handler may return without an answer and keep the exchange. If it lets go of it
      // unanswered, the exchange's destructor answers.
      route->handler(exchange);
    } catch (const std::exception& e) {
      // Sends nothing if the handler had already answered before it threw.
      exchange->fail(beasthttp::status::internal_server_error, std::string("the page failed: ") + e.what());
    }
  }

  std::shared_ptr<HttpExchange> make_exchange(HttpRequest r);

  void write_response(HttpResponse response) {
    // A write in flight means an answer is already on its way, so this one is dropped.
    if (m_ended.load() || m_busy) return;
    m_busy = true;
    // A member, because async_write() refers to the message until it is done.
    m_response.emplace(std::move(response));
    // Done before a HEAD's body is cleared, so Content-Length still tells the size a GET would
    // get: a 500-byte page gives 500 and no body.
    if (!m_response->has_content_length() && !m_response->chunked()) m_response->prepare_payload();
    // A HEAD gets the head as a GET would have it, without the body.
    if (m_head) m_response->body().clear();
    lowest().expires_after(m_impl->limits.write);
    beasthttp::async_write(*m_stream, *m_response,
                           [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                             self->on_response_written(ec);
                           });
  }

  void on_response_written(const beast::error_code& ec) {
    m_busy = false;
    // Read before the reset below destroys the response.
    const bool keep = !ec && m_response->keep_alive();
    m_response.reset();
    if (!keep) return shutdown();
    m_head = false;
    read_request();
  }

  void write_stream_head(HttpHead head) {
    if (m_ended.load()) return;
    // Two writes at once would mix their bytes, so a stream that starts during another write ends
    // the connection.
    if (m_busy) return end();
    m_streaming = true;
    head.version(m_version);
    // A stream is the connection's last answer, as its end closes the socket, so keep-alive is off
    // whatever the request asked.
    head.keep_alive(false);
    head.chunked(true);
    m_streamHead.emplace(std::move(head));
    // The serializer refers to the head, so both are members and last as long as the asynchronous
    // write.
    m_headSerializer.emplace(*m_streamHead);
    m_busy = true;
    lowest().expires_after(m_impl->limits.write);
    beasthttp::async_write_header(*m_stream, *m_headSerializer,
                                  [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                                    self->m_busy = false;
                                    if (ec) return self->end();
                                    // A HEAD gets no chunks; end() drops the pieces that were
                                    // queued meanwhile.
                                    if (self->m_head) return self->shutdown();
                                    self->watch_peer();
                                    // Pieces sent before the head was out have been waiting in the
                                    // queue, as write_pieces() held back until now.
                                    self->write_pieces();
                                  });
  }

  void accept_websocket(HttpExchange::OnOpen onOpen, HttpExchange::OnMessage onMessage,
                        const std::shared_ptr<HttpStream>& handle) {
    if (m_ended.load()) return;
    if (m_busy) return end();
    m_onMessage = std::move(onMessage);
    m_streaming = true;
    // The WebSocket layer has timeouts of its own, and the TCP stream's timer must not run beside
    // them.
    lowest().expires_never();
    // m_stream is moved from after this, and the socket is reached through m_ws. This is why
    // shutdown(), end() and remote() look at m_ws first.
    m_ws.emplace(std::move(*m_stream));
    m_ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beasthttp::field::server, "devlink-gateway"); }));
    m_ws->read_message_max(m_impl->limits.message);
    m_ws->binary(true);
    m_busy = true;
    // The HTTP parser has already taken the upgrade request off the socket, so the handshake gets
    // it as an argument. It is a member so that it lasts until the handshake is done.
    m_ws->async_accept(m_upgrade, [self = this->shared_from_this(), onOpen = std::move(onOpen),
                                   handle](const beast::error_code& ec) {
      self->m_busy = false;
      if (ec) return self->end();
      // Before the first read, so onOpen has run when the first message is handed on.
      if (onOpen) onOpen(handle);
      self->read_websocket();
      self->write_pieces();
    });
  }

  // A chunked body's peer sends nothing more: readable means it closed (or
  // broke the rule), and the stream ends then, not at the next write.
  void watch_peer() {
    // Waits without taking any bytes, so it can stand beside the writes. When end() closes the
    // socket first, this wait completes too, and its second end() does nothing.
    lowest().socket().async_wait(tcp::socket::wait_read,
                                  [self = this->shared_from_this()](const beast::error_code&) { self->end(); });
  }

  // The next read starts only after the hook has returned, so messages are handed on in order, and
  // a slow hook holds up this connection's strand.
  void read_websocket() {
    m_ws->async_read(m_wsIn, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec) return self->end();
      if (self->m_onMessage) {
        const std::string text = beast::buffers_to_string(self->m_wsIn.data());
        try {
          self->m_onMessage(text);
        } catch (const std::exception&) {
          // An exception from the message hook costs this connection only and does not reach the
          // server's thread.
          return self->end();
        }
      }
      // Reads append to the buffer, so without this the next message would be joined to this one.
      self->m_wsIn.consume(self->m_wsIn.size());
      self->read_websocket();
    });
  }

  // Each finished write calls this again until the queue is empty. A call during a write, or
  // before the stream has begun, returns at once and leaves the pieces queued for the next call.
  void write_pieces() {
    if (m_ended.load() || m_busy || !m_streaming) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> lk(m_queueLock);
      m_inflight.clear();
      // With 100 pieces queued, 64 go out in one write and 36 in the next. On a WebSocket each
      // write is one message, so a message may hold several pieces and its bounds do not tell
      // where a piece ends.
      while (!m_queue.empty() && m_inflight.size() < kGather) {
        m_inflight.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
      }
      // Nothing is left. Either the stream is idle, and the next send() has to post again, or a
      // close was asked for, and the end mark goes out now that all before it is written.
      if (m_inflight.empty()) {
        m_kicked = false;
        last = m_closing;
        if (!last) return;
      }
    }
    m_buffers.clear();
    std::size_t bytes = 0;
    for (const HttpStream::Piece& p : m_inflight) {
      // Points at the piece's own bytes. m_inflight holds the pieces until the next call, which
      // gets past the m_busy test only after this write is done.
      m_buffers.emplace_back(p->data(), p->size());
      bytes += p->size();
    }
    m_busy = true;
    auto done = [self = this->shared_from_this(), bytes, last](const beast::error_code& ec, std::size_t) {
      self->m_busy = false;
      if (ec) return self->end();
      // Counted only when the whole batch was written without error, and without the chunk or
      // frame headers.
      self->m_written += bytes;
      if (last) return self->shutdown();
      self->write_pieces();
    };
    if (m_ws) {
      if (last) {
        // A close without a reason is a normal end; any reason text marks it as an error.
        websocket::close_reason why(m_closeReason.empty() ? websocket::close_code::normal
                                                           : websocket::close_code::internal_error);
        // A close frame's reason is at most 123 bytes.
        why.reason = m_closeReason.substr(0, 123);
        m_ws->async_close(why, [done](const beast::error_code& ec) { done(ec, 0); });
      } else {
        m_ws->async_write(m_buffers, std::move(done));
      }
      return;
    }
    // Set anew for each batch, so it limits how long one write may hang and not how long the
    // stream may last.
    lowest().expires_after(m_impl->limits.write);
    if (last) {
      asio::async_write(*m_stream, beasthttp::make_chunk_last(), std::move(done));
    } else {
      m_chunk.emplace(beasthttp::make_chunk(m_buffers));
      asio::async_write(*m_stream, *m_chunk, std::move(done));
    }
  }

  // Used once an answer or a stream is finished and the connection is not kept: the sending side
  // closes first, then end() does the rest.
  void shutdown() {
    beast::error_code ignored;
    if (m_ws) {
      beast::get_lowest_layer(*m_ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    end();
  }

  // The connection is over: the socket closes, a stream's end is told once.
  void end() {
    // Several callbacks may report the same failure; only the first gets past here.
    if (m_ended.exchange(true)) return;
    {
      std::lock_guard<std::mutex> lk(m_queueLock);
      // m_inflight is left alone, because a write that is being cancelled may still refer to its
      // pieces.
      m_queue.clear();
    }
    // The stream's close cancels its timer too.
    if (m_ws) {
      beast::get_lowest_layer(*m_ws).close();
    } else if (m_stream) {
      lowest().close();
    }
    HttpExchange::OnEnd onEnd;
    {
      std::lock_guard<std::mutex> lk(m_queueLock);
      // Taken out under the lock and called outside it, so the hook may call send() or
      // close_stream(), which lock the same mutex.
      onEnd = std::move(m_onEnd);
      m_onEnd = nullptr;
    }
    // A hook may hold the stream handle, which holds this connection. Letting go of both hooks
    // breaks that cycle, so the connection can be destroyed.
    m_onMessage = nullptr;
    if (onEnd) {
      try {
        onEnd();
      } catch (const std::exception&) {
        // A handler's end hook has nothing left to tell.
      }
    }
  }

  // Empty if the socket can no longer name its peer.
  std::string remote() {
    beast::error_code ec;
    const tcp::endpoint e = (m_ws ? beast::get_lowest_layer(*m_ws).socket() : lowest().socket()).remote_endpoint(ec);
    return ec ? std::string() : e.address().to_string() + ":" + std::to_string(e.port());
  }

  std::shared_ptr<Shared> m_impl;
  typename Stream::executor_type m_executor;  // the connection's strand; reset at stop()
  std::optional<Stream> m_stream;             // moved into m_ws for a WebSocket; reset at stop()
  beast::flat_buffer m_buffer;
  std::optional<beasthttp::request_parser<beasthttp::string_body>> m_parser;
  std::string m_path;
  std::string m_query;
  std::vector<std::string> m_params;
  const HttpRoute* m_route = nullptr;
  // HTTP/1.1 as Beast writes it: ten times the major number plus the minor.
  unsigned m_version = 11;
  bool m_head = false;
  bool m_busy = false;  // a write (or handshake) in flight
  bool m_streaming = false;
  std::optional<HttpResponse> m_response;
  std::optional<HttpHead> m_streamHead;
  std::optional<beasthttp::response_serializer<beasthttp::empty_body>> m_headSerializer;
  std::optional<beasthttp::chunk_body<std::vector<asio::const_buffer>>> m_chunk;
  std::vector<asio::const_buffer> m_buffers;
  std::vector<HttpStream::Piece> m_inflight;
  std::optional<websocket::stream<Stream>> m_ws;
  beast::flat_buffer m_wsIn;
  beasthttp::request<beasthttp::string_body> m_upgrade;  // the upgrade request, for the handshake
  HttpExchange::OnEnd m_onEnd;
  HttpExchange::OnMessage m_onMessage;

  std::mutex m_queueLock;  // the queue and the two flags below, from any thread
  std::deque<HttpStream::Piece> m_queue;
  bool m_kicked = false;   // a write_pieces() is posted or running
  bool m_closing = false;  // close() was asked: the end goes after the queue
  std::string m_closeReason;  // a WebSocket's, with m_closing
  std::atomic<bool> m_ended{false};
  // Totals over the connection's life, neither of them ever reduced: with 300 queued and 200
  // written, 100 bytes are waiting or in flight.
  std::atomic<std::uint64_t> m_queued{0};
  std::atomic<std::uint64_t> m_written{0};

  template <class S>
  friend class ExchangeOf;
  template <class S>
  friend class StreamOf;

 public:
  // Has to be called before start_websocket(), whose post hands m_upgrade over to the strand; no
  // lock covers it.
  void keep_upgrade(const beasthttp::request<beasthttp::string_body>& r) { m_upgrade = r; }
};

// The handler's side of a stream. It holds the connection, so keeping it keeps that object in
// memory even after the socket has closed.
template <class Stream>
class StreamOf : public HttpStream {
 public:
  explicit StreamOf(std::shared_ptr<Connection<Stream>> c) : m_conn(std::move(c)) {}
  bool send(Piece piece) override { return m_conn->send(std::move(piece)); }
  std::uint64_t queued_bytes() const override { return m_conn->queued(); }
  std::uint64_t written_bytes() const override { return m_conn->written(); }
  void close() override { m_conn->close_stream(); }
  void close_with(const std::string& reason) override { m_conn->close_stream(reason); }
  void abort() override { m_conn->abort(); }
  bool ended() const override { return m_conn->ended(); }

 private:
  std::shared_ptr<Connection<Stream>> m_conn;
};

// One request's claim to one answer. m_answered turns true once, so of several answers, even from
// different threads, the first one decides.
template <class Stream>
class ExchangeOf : public HttpExchange {
 public:
  ExchangeOf(std::shared_ptr<Connection<Stream>> c, HttpRequest r) : HttpExchange(std::move(r)), m_conn(std::move(c)) {}
  ~ExchangeOf() override {
    // The last holder let go without answering. No deadline runs while a handler works, so without
    // this the peer would be left waiting.
    if (!m_answered.exchange(true))
      m_conn->respond(m_conn->m_impl->error(m_request, beasthttp::status::internal_server_error,
                                            "the page gave no answer"));
  }
  void respond(HttpResponse response) override {
    if (m_answered.exchange(true)) return;
    response.version(m_request.message.version());
    // The handler may close a connection that the request would keep, but it cannot keep one that
    // the request wants closed.
    if (!m_request.message.keep_alive()) response.keep_alive(false);
    if (response.find(beasthttp::field::server) == response.end())
      response.set(beasthttp::field::server, "devlink-gateway");
    m_conn->respond(std::move(response));
  }
  void fail(beasthttp::status status, const std::string& reason) override {
    respond(m_conn->m_impl->error(m_request, status, reason));
  }
  std::shared_ptr<HttpStream> stream(HttpHead head, OnEnd onEnd) override {
    auto s = std::make_shared<StreamOf<Stream>>(m_conn);
    if (m_answered.exchange(true)) return s;
    if (head.find(beasthttp::field::server) == head.end()) head.set(beasthttp::field::server, "devlink-gateway");
    m_conn->start_stream(std::move(head), std::move(onEnd));
    return s;
  }
  std::shared_ptr<HttpStream> websocket(OnOpen onOpen, OnEnd onEnd, OnMessage onMessage) override {
    auto s = std::make_shared<StreamOf<Stream>>(m_conn);
    if (!m_request.websocket) {
      fail(beasthttp::status::upgrade_required, "this page is a WebSocket");
      m_conn->abort();
      return s;
    }
    if (m_answered.exchange(true)) return s;
    m_conn->keep_upgrade(m_request.message);
    m_conn->start_websocket(std::move(onOpen), std::move(onEnd), std::move(onMessage), s);
    return s;
  }


 private:
  std::shared_ptr<Connection<Stream>> m_conn;
  std::atomic<bool> m_answered{false};
};

// Defined down here because ExchangeOf has to be complete for make_shared().
template <class Stream>
std::shared_ptr<HttpExchange> Connection<Stream>::make_exchange(HttpRequest r) {
  return std::make_shared<ExchangeOf<Stream>>(this->shared_from_this(), std::move(r));
}

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

// The acceptor's handler runs on the loop, which the server's Impl owns:
// it goes with the loop.
void accept_next(HttpServer::Impl& impl) {
  // The new socket gets its own strand as executor, so one connection's callbacks do not run at
  // the same time, however many threads run the loop.
  impl.acceptor.async_accept(asio::make_strand(impl.io), [&impl](const beast::error_code& ec, tcp::socket socket) {
    // Ends the chain of accepts, in which each one starts the next.
    if (!impl.acceptor.is_open()) return;
    const std::shared_ptr<Shared>& shared = impl.shared;
    // With a limit of 100, a new one is let in at 99 open and turned away at 100. The constructor
    // counts it before the next accept starts, so accepts cannot race past the limit.
    if (!ec && shared->open.load() < shared->limits.connections) {
      // A stream's last partial segment must not wait for the peer's
      // delayed acknowledgement (Nagle): that is tens of milliseconds a frame.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto keep = [&shared](const std::shared_ptr<void>& c) {
        // Dead entries are cleared out here, so the list does not grow with every connection ever
        // made.
        std::lock_guard<std::mutex> lk(shared->lock);
        for (auto it = shared->live.begin(); it != shared->live.end();)
          it = it->expired() ? shared->live.erase(it) : ++it;
        shared->live.push_back(c);
      };
      if (shared->tls) {
        auto c = std::make_shared<TlsConnection>(
            shared, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *shared->tls));
        keep(c);
        c->run();
      } else {
        auto c = std::make_shared<PlainConnection>(shared, beast::tcp_stream(std::move(socket)));
        keep(c);
        c->run();
      }
    }  // else the socket closes here: too many at once, or the accept failed
    accept_next(impl);
  });
}

}  // namespace

HttpServer::HttpServer() : HttpServer(Limits()) {}
HttpServer::HttpServer(Limits limits) : m_limits(limits) {}
HttpServer::~HttpServer() { stop(); }

// These setters change the server's own copies only. A server that is already running keeps what
// start() copied.
bool HttpServer::add(HttpRoute route, std::string& error) { return m_routes.add(std::move(route), error); }
void HttpServer::set_default_check(HttpAccessCheck check) { m_defaultCheck = std::move(check); }
void HttpServer::set_error_page(ErrorPage page) { m_errorPage = std::move(page); }

// The context is built aside and stored only when both files have loaded, so a failure leaves the
// earlier setting in place.
bool HttpServer::use_tls(const std::string& certFile, const std::string& keyFile, std::string& error) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // TLS 1.2 and later only.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  beast::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) {
    error = "the certificate " + certFile + ": " + ec.message();
    return false;
  }
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    error = "the key " + keyFile + ": " + ec.message();
    return false;
  }
  m_tls = std::move(ctx);
  return true;
}

std::size_t HttpServer::connections() const { return m_impl ? m_impl->shared->open.load() : 0; }

bool HttpServer::start(const std::string& address, int port, std::string& error) {
  // stop() empties m_impl, so the server can be started again after it.
  if (m_impl) {
    error = "already serving";
    return false;
  }
  auto impl = std::make_shared<Impl>();
  impl->shared->limits = m_limits;
  impl->shared->routes = m_routes;
  impl->shared->defaultCheck = m_defaultCheck;
  impl->shared->errorPage = m_errorPage;
  impl->shared->tls = m_tls;
  beast::error_code ec;
  // Takes a numeric IPv4 address; a host name or an IPv6 address fails here. Each step below runs
  // only if those before it worked, so `ec` keeps the first failure.
  const tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), static_cast<unsigned short>(port));
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot serve HTTP on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  // Asked back from the socket, since port 0 lets the system choose one.
  m_port = impl->acceptor.local_endpoint().port();
  // Queued before the threads start, because run() returns at once when the loop has no work.
  accept_next(*impl);
  m_impl = impl;
  const int threads = std::max(1, m_limits.threads);
  for (int i = 0; i < threads; ++i) {
    m_threads.emplace_back([impl] {
      for (;;) {
        try {
          // Returns normally once stop() has stopped the loop. After an exception it can be called
          // again without a restart, and the thread goes on with the next callback.
          impl->io.run();
          return;
        } catch (const std::exception& e) {
          // A handler's exception must not end the server's thread.
          std::fprintf(stderr, "devlink-gateway: HTTP handler failed: %s\n", e.what());
        }
      }
    });
  }
  return true;
}

void HttpServer::stop() {
  // A second call, such as the destructor's after an explicit stop(), ends here.
  if (!m_impl) return;
  std::shared_ptr<Impl> impl = std::move(m_impl);
  std::shared_ptr<Shared> shared = impl->shared;
  {
    // Waits for the posts under way; once the flag is set, later ones are turned away and the loop
    // can be taken down.
    std::unique_lock<std::shared_mutex> lk(shared->gate);
    shared->stopped = true;
  }
  impl->io.stop();
  // Callbacks already running finish first. A handler must not call stop(), because its thread
  // would be joining itself.
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
  beast::error_code ignored;
  impl->acceptor.close(ignored);
  // The loop is still: end every connection (their streams' end hooks run
  // here) and let it go of the loop's objects; then the loop goes, with
  // the handlers it still held.
  std::list<std::weak_ptr<void>> live;
  {
    std::lock_guard<std::mutex> lk(shared->lock);
    // Swapped out so that the end hooks run without the lock held.
    live.swap(shared->live);
  }
  for (const std::weak_ptr<void>& w : live) {
    if (auto c = std::static_pointer_cast<PlainConnection>(w.lock())) c->terminate();
  }
  // The connections hold `shared` themselves, so those destroyed along with the loop's waiting
  // callbacks can still count themselves out.
  impl.reset();
}

}  // namespace gateway
}  // namespace vek
