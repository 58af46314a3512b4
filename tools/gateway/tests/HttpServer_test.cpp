// The gateway's HTTP server core: the route table's rules as a table, and
// the server over loopback with real clients (Beast's, and raw sockets for
// what a client library would not send): whole answers with keep-alive,
// the refusals with their reasons, access checks, answers from another
// thread, chunked streams and WebSockets, and stop() ending them.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "HttpServer.h"
#include "free_port.h"
#include "http_get.h"
#include "wait_until.h"

namespace {

using vek::gateway::HttpExchange;
using vek::gateway::HttpHead;
using vek::gateway::HttpRequest;
using vek::gateway::HttpResponse;
using vek::gateway::HttpRoute;
using vek::gateway::HttpRoutes;
using vek::gateway::HttpServer;
using vek::gateway::HttpStream;
namespace beasthttp = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Checks the route table by itself, then a running HttpServer over loopback. The fixture's
// handlers either answer at once or put their exchange or stream into a vector under `lock` and
// wake `cv`; the test thread waits for it there and then answers, sends or closes on its own.
// Requests come from Client, from raw text or from a Beast WebSocket. route() builds the table
// entries for both halves, and its default handler does nothing, which is enough for matching and
// doubles as a page that never answers.
HttpRoute route(std::vector<beasthttp::verb> methods, const std::string& pattern,
                vek::gateway::HttpHandler handler = [](const std::shared_ptr<HttpExchange>&) {}) {
  HttpRoute r;
  r.methods = std::move(methods);
  r.pattern = pattern;
  r.handler = std::move(handler);
  return r;
}

TEST(HttpRoutes, MatchesByTableOrderWithDecodedCaptures) {
  HttpRoutes routes;
  std::string error;
  // The order matters: the first route that fits wins. Were the plain pattern added first, it
  // would take /live/SIM000001/1.mp4 with the channel "1.mp4", and this route would never be
  // reached.
  ASSERT_TRUE(routes.add(route({beasthttp::verb::get}, "/live/{id}/{channel}.mp4"), error));
  ASSERT_TRUE(routes.add(route({beasthttp::verb::get}, "/live/{id}/{channel}"), error));
  ASSERT_TRUE(routes.add(route({beasthttp::verb::post}, "/api/devices/{id}/{command}"), error));
  ASSERT_TRUE(routes.add(route({beasthttp::verb::get}, "/"), error));
  // add() itself turns down a pattern without a leading slash and one with an unclosed brace, so a
  // bad route shows at start-up and not at a request.
  EXPECT_FALSE(routes.add(route({beasthttp::verb::get}, "live"), error));
  EXPECT_FALSE(routes.add(route({beasthttp::verb::get}, "/a/{"), error));

  // A row with Found is checked by pattern and params, any other by its reason. For WrongMethod
  // the reason is the list of methods the path does allow, and GET brings HEAD with it.
  struct Case {
    beasthttp::verb method;
    const char* path;
    HttpRoutes::Match match;
    const char* pattern;  // of the route found
    std::vector<std::string> params;
    const char* reason;
  };
  using M = HttpRoutes::Match;
  const beasthttp::verb get = beasthttp::verb::get;
  // Captures must not be empty: "/live/x/.mp4" would leave the first pattern no channel, so it
  // falls to the second with ".mp4" as the channel. Paths are split before decoding, which keeps
  // %2F inside its segment, while the check for '.' and '..' looks at the decoded text, so %2e%2E
  // is caught too.
  const Case cases[] = {
      {get, "/live/SIM000001/1.mp4", M::Found, "/live/{id}/{channel}.mp4", {"SIM000001", "1"}, ""},
      {beasthttp::verb::head, "/live/SIM000001/1.mp4", M::Found, "/live/{id}/{channel}.mp4", {"SIM000001", "1"}, ""},
      {get, "/live/SIM000001/1", M::Found, "/live/{id}/{channel}", {"SIM000001", "1"}, ""},
      // An id holding '/' stays one segment; an encoded ".mp4" is no suffix.
      {get, "/live/BUS%2F7%20a/2.mp4", M::Found, "/live/{id}/{channel}.mp4", {"BUS/7 a", "2"}, ""},
      {get, "/live/x/1%2Emp4", M::Found, "/live/{id}/{channel}", {"x", "1.mp4"}, ""},
      {get, "/live/x/.mp4", M::Found, "/live/{id}/{channel}", {"x", ".mp4"}, ""},
      {get, "/", M::Found, "/", {}, ""},
      {get, "/live//1", M::NotFound, "", {}, "no such page"},
      {get, "/live/x", M::NotFound, "", {}, "no such page"},
      {get, "/live/x/1/2/3", M::NotFound, "", {}, "no such page"},
      {get, "/api/devices/x/ptz", M::WrongMethod, "", {}, "POST"},
      {beasthttp::verb::delete_, "/live/x/1", M::WrongMethod, "", {}, "GET, HEAD"},
      {get, "/live/x%2/1", M::BadPath, "", {}, "bad percent-encoding in the path"},
      {get, "/live/%zz/1", M::BadPath, "", {}, "bad percent-encoding in the path"},
      {get, "/live/%2e%2E/1", M::BadPath, "", {}, "the path holds a '.' or '..' segment"},
      {get, "/live/../1", M::BadPath, "", {}, "the path holds a '.' or '..' segment"},
      {get, "*", M::BadPath, "", {}, "the request target is not a path"},
      {get, "http://h/live/x/1", M::BadPath, "", {}, "the request target is not a path"},
  };
  for (const Case& c : cases) {
    const HttpRoutes::Result r = routes.match(c.method, c.path);
    EXPECT_EQ(r.match, c.match) << c.path;
    if (c.match == M::Found) {
      // An assertion that stops the test, since the next lines follow the pointer.
      ASSERT_NE(r.route, nullptr) << c.path;
      EXPECT_EQ(r.route->pattern, c.pattern) << c.path;
      EXPECT_EQ(r.params, c.params) << c.path;
    } else {
      EXPECT_EQ(r.reason, c.reason) << c.path;
    }
  }
  // Encoding goes byte by byte: the ä is two bytes in UTF-8 and becomes %C3%A4, while ~ may stand
  // as it is.
  EXPECT_EQ(vek::gateway::percent_encode("BUS/7 ä~"), "BUS%2F7%20%C3%A4~");
}

// A Beast client on one connection.
class Client {
 public:
  explicit Client(int port) : m_socket(m_io) {
    // A failed connect throws, as do the reads and writes below, so a connection the server closed
    // too early fails the test by itself.
    m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  beasthttp::response<beasthttp::string_body> request(beasthttp::verb method, const std::string& target,
                                                     const std::string& body = std::string(),
                                                     const std::string& auth = std::string()) {
    beasthttp::request<beasthttp::string_body> req{method, target, 11};
    req.set(beasthttp::field::host, "127.0.0.1");
    if (!auth.empty()) req.set(beasthttp::field::authorization, auth);
    // A POST gets its length even when the body is empty; prepare_payload() then sends
    // Content-Length: 0.
    if (!body.empty() || method == beasthttp::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    beasthttp::write(m_socket, req);
    beasthttp::response<beasthttp::string_body> res;
    // The buffer outlives the call because a read may take in more than one message's bytes; the
    // rest belongs to the next read.
    beasthttp::read(m_socket, m_buffer, res);
    return res;
  }
  tcp::socket& socket() { return m_socket; }
  boost::beast::flat_buffer& buffer() { return m_buffer; }

 private:
  // The socket is built on this context, so the context has to be declared before it and outlive
  // it.
  asio::io_context m_io;
  tcp::socket m_socket;
  boost::beast::flat_buffer m_buffer;
};

HttpResponse text(const HttpRequest& r, const std::string& body) {
  HttpResponse res{beasthttp::status::ok, r.message.version()};
  res.set(beasthttp::field::content_type, "text/plain");
  // The client's wish is passed on: without this line the answer would not follow a "Connection:
  // close". prepare_payload() comes after the body is set, as it takes the length from it.
  res.keep_alive(r.message.keep_alive());
  res.body() = body;
  res.prepare_payload();
  return res;
}

// The server with a few routes: whole answers, a deferred one, a silent
// handler, a body taker, a stream and a WebSocket.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServer::Limits limits;
    // Small enough for a test to pass it: the raw request with a 5000-byte header line is over
    // 4096 and gets a 431.
    limits.header = 4096;
    server = std::make_unique<HttpServer>(limits);
    std::string error;
    ASSERT_TRUE(server->add(route({beasthttp::verb::get}, "/hello/{name}",
                                  [](const std::shared_ptr<HttpExchange>& x) {
                                    x->respond(text(x->request(), "hello " + x->request().params.at(0)));
                                  }),
                            error));
    ASSERT_TRUE(server->add(route({beasthttp::verb::get}, "/later",
                                  [this](const std::shared_ptr<HttpExchange>& x) {
                                    std::lock_guard<std::mutex> lk(lock);
                                    // This copy keeps the exchange alive after the handler
                                    // returns. A handler that lets go of it without an answer ends
                                    // like /silent below.
                                    later.push_back(x);
                                    cv.notify_all();
                                  }),
                            error));
    // The default handler drops the exchange unanswered, and the server then has to send a 500 of
    // its own.
    ASSERT_TRUE(server->add(route({beasthttp::verb::get}, "/silent"), error));
    HttpRoute body = route({beasthttp::verb::post}, "/body", [](const std::shared_ptr<HttpExchange>& x) {
      x->respond(text(x->request(), std::to_string(x->request().message.body().size())));
    });
    // The limit counts as allowed: 100 bytes pass and 101 are refused. Routes that set no limit
    // take no body at all.
    body.bodyLimit = 100;
    ASSERT_TRUE(server->add(std::move(body), error));
    HttpRoute secret = route({beasthttp::verb::get}, "/secret", [](const std::shared_ptr<HttpExchange>& x) {
      x->respond(text(x->request(), "the secret"));
    });
    // The check decides before the handler: nullopt lets the request through, while a response is
    // sent in the handler's place.
    secret.check = [](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.message[beasthttp::field::authorization] == "Bearer good") return std::nullopt;
      return vek::gateway::http_text(r, beasthttp::status::unauthorized, "a token is needed");
    };
    ASSERT_TRUE(server->add(std::move(secret), error));
    ASSERT_TRUE(server->add(route({beasthttp::verb::get}, "/stream",
                                  [this](const std::shared_ptr<HttpExchange>& x) {
                                    HttpHead head{beasthttp::status::ok, 11};
                                    head.set(beasthttp::field::content_type, "application/octet-stream");
                                    // The stream goes to the test thread, which does the sending.
                                    // The second argument runs when the stream ends, however that
                                    // came about.
                                    auto s = x->stream(std::move(head), [this] { ++ends; });
                                    std::lock_guard<std::mutex> lk(lock);
                                    streams.push_back(s);
                                    cv.notify_all();
                                  }),
                            error));
    ASSERT_TRUE(server->add(route({beasthttp::verb::get}, "/ws",
                                  [this](const std::shared_ptr<HttpExchange>& x) {
                                    // The three callbacks are, in order, the opened stream, its
                                    // end and a message from the peer.
                                    x->websocket(
                                        [this](const std::shared_ptr<HttpStream>& s) {
                                          std::lock_guard<std::mutex> lk(lock);
                                          streams.push_back(s);
                                          cv.notify_all();
                                        },
                                        [this] { ++ends; },
                                        [this](const std::string& m) {
                                          std::lock_guard<std::mutex> lk(lock);
                                          messages.push_back(m);
                                          cv.notify_all();
                                        });
                                  }),
                            error));
    // Port 0 lets the system pick a free one, so test runs side by side do not collide. The number
    // is known only after start().
    ASSERT_TRUE(server->start("127.0.0.1", 0, error)) << error;
    port = server->port();
  }

  // Waits for the n-th stream opened since the start, counted from 1. Ended streams stay in the
  // vector, so a second one is asked for as 2 even when the first is gone. After ten seconds
  // without it the result is null.
  std::shared_ptr<HttpStream> wait_stream(std::size_t n) {
    std::unique_lock<std::mutex> lk(lock);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return streams.size() >= n; }));
    return streams.size() >= n ? streams[n - 1] : nullptr;
  }

  std::unique_ptr<HttpServer> server;
  int port = 0;
  // Guards later, streams and messages, which the handlers fill while the test thread waits on cv.
  // ends is atomic and needs no lock.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::shared_ptr<HttpExchange>> later;
  std::vector<std::shared_ptr<HttpStream>> streams;
  std::vector<std::string> messages;
  std::atomic<int> ends{0};
};

TEST_F(HttpServerTest, AnswersKeepAliveAndRefusesWithReasons) {
  Client c(port);
  auto r = c.request(beasthttp::verb::get, "/hello/w%C3%B6rld");
  EXPECT_EQ(r.result_int(), 200);
  // The capture is decoded, so the two UTF-8 bytes of the ö come back as they are.
  EXPECT_EQ(r.body(), "hello w\xC3\xB6rld");
  EXPECT_EQ(r[beasthttp::field::server], "devlink-gateway");
  // The same connection goes on: keep-alive, and the refusals that read
  // the whole request keep it too.
  r = c.request(beasthttp::verb::get, "/nothing/here");
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.body(), "no such page\n");
  r = c.request(beasthttp::verb::delete_, "/hello/x");
  EXPECT_EQ(r.result_int(), 405);
  EXPECT_EQ(r[beasthttp::field::allow], "GET, HEAD");
  r = c.request(beasthttp::verb::post, "/body", std::string(100, 'b'));
  EXPECT_EQ(r.body(), "100");
  r = c.request(beasthttp::verb::get, "/secret");
  EXPECT_EQ(r.result_int(), 401);
  EXPECT_EQ(r.body(), "a token is needed\n");

  Client c2(port);
  r = c2.request(beasthttp::verb::get, "/secret", "", "Bearer good");
  EXPECT_EQ(r.body(), "the secret");
  EXPECT_EQ(c2.request(beasthttp::verb::get, "/live/%zz").result_int(), 400);

  // What a client library would not send, over raw sockets.
  struct Raw {
    std::string request;
    const char* status;  // the start of the answer
    const char* reason;  // in its body
  };
  // The chunked row has no Content-Length to judge by: its one chunk of hex 70, which is 112
  // bytes, must be found too long while it is read. In the last row the length is 7 because the
  // GET's body would be "hello x".
  const Raw raws[] = {
      {"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'), "HTTP/1.1 413",
       "the request body is over 100 bytes"},
      {"POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n70\r\n" + std::string(112, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413", "the request body is over 100 bytes"},
      {"GET /hello/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 413",
       "this page takes no request body"},
      {"GET /hello/x HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       "the request's head is too large"},
      {"GET /hello/x HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400", "malformed request"},
      {"\x16\x03\x01\x02\x00 not http\r\n\r\n", "HTTP/1.1 400", "malformed request"},
      {"GET /hello/%2e%2e HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "the path holds a '.' or '..' segment"},
      {"GET /silent HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 500", "the page gave no answer"},
      // A HEAD gets the GET's head, without the body.
      {"HEAD /hello/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "Content-Length: 7\r\n"},
  };
  for (const Raw& raw : raws) {
    const std::string answer = vek::testsupport::http_exchange(port, raw.request);
    // rfind() with position 0 looks only at the start of the answer, so this asks whether it
    // begins with the status.
    EXPECT_EQ(answer.rfind(raw.status, 0), 0u) << raw.request.substr(0, 60) << " -> " << answer;
    // The whole answer is searched, head included, because the HEAD row expects its text in a
    // header.
    EXPECT_NE(answer.find(raw.reason), std::string::npos) << answer;
    if (raw.request.rfind("HEAD", 0) == 0) {
      // The blank line that ends the head is also the end of the answer, so no body followed.
      EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n") << answer;
    }
  }
}

// A handler keeps its exchange and answers from another thread; a client
// that sends nothing holds up no other.
TEST_F(HttpServerTest, AnswersLaterFromAnyThread) {
  // Connected first and never written to, this socket stays open during the whole exchange; a
  // server that waited for its request would never get to the other client.
  const int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The request blocks until it is answered, and the answer is given further down by this test, so
  // it has to run on a thread of its own.
  auto answer = std::async(std::launch::async, [this] { return Client(port).request(beasthttp::verb::get, "/later"); });
  std::shared_ptr<HttpExchange> x;
  {
    std::unique_lock<std::mutex> lk(lock);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !later.empty(); }));
    x = later.front();
  }
  // The thread is joined before the answer is read, so respond() has returned on a thread that is
  // neither the server's nor the client's.
  std::thread([x] { x->respond(text(x->request(), "late")); }).join();
  EXPECT_EQ(answer.get().body(), "late");
  close(idle);
}

TEST_F(HttpServerTest, StreamsChunksUntilClosedAndTellsTheEnd) {
  Client c(port);
  beasthttp::request<beasthttp::empty_body> req{beasthttp::verb::get, "/stream", 11};
  req.set(beasthttp::field::host, "x");
  beasthttp::write(c.socket(), req);
  auto s = wait_stream(1);
  ASSERT_TRUE(s);
  beasthttp::response_parser<beasthttp::buffer_body> parser;
  parser.body_limit(boost::none);
  // Reading the head may already take some of the body into the client's buffer, so the reads
  // below must go on with the same one.
  beasthttp::read_header(c.socket(), c.buffer(), parser);
  EXPECT_TRUE(parser.get().chunked());
  // All the pieces are handed over before the client reads any of the body, and close() follows at
  // once: it must let what is queued go out first.
  for (int i = 0; i < 100; ++i) s->send(std::make_shared<const std::string>("piece" + std::to_string(i) + ";"));
  s->close();
  EXPECT_FALSE(s->send(std::make_shared<const std::string>("after the close")));
  std::string body;
  char buf[4096];
  while (!parser.is_done()) {
    // The parser writes into buf and counts size down to the room left, so both are set anew each
    // time and the difference is what came. need_buffer only says that buf is full; any other
    // error ends the loop.
    parser.get().body().data = buf;
    parser.get().body().size = sizeof buf;
    boost::beast::error_code ec;
    beasthttp::read(c.socket(), c.buffer(), parser, ec);
    if (ec && ec != beasthttp::error::need_buffer) break;
    body.append(buf, sizeof buf - parser.get().body().size);
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "piece" + std::to_string(i) + ";";
  EXPECT_EQ(body, expected);
  // The end is told from the server's side some time after the client has the last byte, so it is
  // waited for.
  EXPECT_TRUE(vek::testsupport::wait_until([&] { return ends.load() == 1; }, std::chrono::seconds(10)));
  // Only the pieces count, not the chunk framing: ten of 7 bytes and ninety of 8 make 790.
  EXPECT_EQ(s->written_bytes(), expected.size());
  EXPECT_TRUE(s->ended());
}

// A WebSocket: binary messages out, the peer's messages in, the end told
// when the peer goes; and stop() ends a stream still open.
TEST_F(HttpServerTest, WebSocketCarriesPiecesAndStopEndsStreams) {
  asio::io_context io;
  boost::beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.handshake("127.0.0.1", "/ws");
  auto s = wait_stream(1);
  ASSERT_TRUE(s);
  // The length is given because the first byte is zero; without it the string would be empty.
  s->send(std::make_shared<const std::string>(std::string("\0\1\2", 3)));
  boost::beast::flat_buffer in;
  ws.read(in);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(boost::beast::buffers_to_string(in.data()), std::string("\0\1\2", 3));
  ws.write(asio::buffer(std::string("hi")));
  {
    std::unique_lock<std::mutex> lk(lock);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !messages.empty(); }));
    EXPECT_EQ(messages[0], "hi");
  }
  // The TCP connection is closed without a WebSocket close, so the server has to notice the end by
  // the lost connection.
  ws.next_layer().close();
  EXPECT_TRUE(vek::testsupport::wait_until([&] { return ends.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(s->send(std::make_shared<const std::string>("x")));

  // A plain GET of the WebSocket's page is refused; a stream open at
  // stop() ends there.
  EXPECT_EQ(Client(port).request(beasthttp::verb::get, "/ws").result_int(), 426);
  Client c(port);
  beasthttp::request<beasthttp::empty_body> req{beasthttp::verb::get, "/stream", 11};
  req.set(beasthttp::field::host, "x");
  beasthttp::write(c.socket(), req);
  // The WebSocket's stream is still the first in the vector, so this one is the second.
  auto open = wait_stream(2);
  ASSERT_TRUE(open);
  server->stop();
  // Checked without waiting: stop() may return only after the end of each open stream has been
  // told. The two are the WebSocket and this stream.
  EXPECT_EQ(ends.load(), 2);
  EXPECT_TRUE(open->ended());
  EXPECT_EQ(vek::testsupport::http_get(port, "/hello/x"), "") << "stopped";
}

}  // namespace
