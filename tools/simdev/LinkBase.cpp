/*
 * Drives one TCP link of a simulated device from connect to close. start() connects and arms the
 * answer timeout; on_connected() writes the registration and begins reading; on_readable() gathers
 * bytes in m_rx, from which cut_units() passes whole units to the derived kind, whose call of
 * activate() opens the sending phase. Endings in this class go through end() or close() to
 * finish(), which closes the socket and lowers the count of open links that start() raised.
 * Completions test the link's state first, because one that was already queued can still arrive
 * after the link has ended.
 */
#include "LinkBase.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "Device.h"
#include "codec/media_packet.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;

namespace {

// The server sends units of a few words (talk: a few hundred bytes) on a
// media link: anything longer than this is a broken stream.
constexpr std::size_t kMaxServerUnit = 65536;
constexpr std::size_t kReadChunk = 16384;

}  // namespace

// Leaves `out` alone on failure, which includes an empty string and a lone "-". The limit of 9
// digits keeps v at 999,999,999 at most, so it fits a 32-bit int; "-42" starts at index 1, builds
// 42 and is negated at the end.
bool parse_int(const std::string& s, int& out) {
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() == i || s.size() - i > 9) return false;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

// `out` is written once both parts have passed, so the caller's endpoint survives a failure.
bool parse_endpoint(const std::string& ip, const std::string& port, tcp::endpoint& out) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  int p = 0;
  if (ec || !parse_int(port, p) || p < 1 || p > 65535) return false;
  out = tcp::endpoint(address, static_cast<unsigned short>(p));
  return true;
}

LinkBase::LinkBase(Device& device, LinkKind kind, tcp::endpoint target, std::string registration)
    : m_device(device),
      m_socket(device.context()),
      m_timer(device.context()),
      m_kind(std::move(kind)),
      m_target(target),
      m_registration(std::move(registration)) {}

DeviceCounters& LinkBase::counters() { return m_device.loop_counters(); }

const MediaConfig& LinkBase::media() const { return m_device.config().media; }

void LinkBase::trace(const std::string& why) const {
  if (m_device.config().trace) m_device.config().trace(m_device.id(), m_kind.name + ": " + why);
}

// The count goes up before anything can fail, so that the decrement in finish() balances it even
// when no socket opens. Load and store in place of an atomic add rely on the counter being changed
// on the loop thread alone.
void LinkBase::start() {
  auto& active = counters().*m_kind.active;
  active.store(active.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  boost::system::error_code ec;
  m_socket.open(m_target.protocol(), ec);
  const boost::asio::ip::address& source = m_device.source();
  // A source of the other address family is skipped, since binding an IPv4 socket to an IPv6
  // address (or the reverse) fails; the system then picks the source.
  if (!ec && !source.is_unspecified() && source.is_v4() == m_target.address().is_v4()) {
#ifdef IP_BIND_ADDRESS_NO_PORT
    // Puts off the choice of the local port from bind to connect, where the kernel can share a
    // port between different destinations. Without it many links from one source address use up
    // the port range sooner.
    const int one = 1;
    ::setsockopt(m_socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
    m_socket.bind(tcp::endpoint(source, 0), ec);
  }
  if (ec) {
    end(Ending::Rejected, "cannot open a socket");
    return;
  }
  if (m_kind.sendBuffer && media().sendBuffer > 0) {
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::send_buffer_size(media().sendBuffer), ignored);
  }
  // One timeout covers both the connect and the wait for the answer. activate() cancels it, but an
  // expiry already queued still arrives without an error, hence the test for Active.
  m_timer.expires_after(media().answerTimeout);
  m_timer.async_wait([self = shared_from_this(), dev = m_device.shared_from_this()](
                         const boost::system::error_code& error) {
    if (error || self->closed() || self->m_frozen || self->m_state == State::Active) return;
    self->end(Ending::Rejected, "no answer to the registration");
  });
  m_socket.async_connect(m_target, [self = shared_from_this(), dev = m_device.shared_from_this()](
                                       const boost::system::error_code& error) {
    if (self->closed() || self->m_frozen) return;
    if (error) {
      self->end(Ending::Rejected, "connect failed");
      return;
    }
    self->on_connected();
  });
}

void LinkBase::close() {
  // Before the connection stands there is nothing to flush, and a frozen link cannot wait for the
  // server, so both finish at once. So does a second close() on a link that is already closing.
  if (m_frozen || (m_state != State::Registering && m_state != State::Active)) {
    end(Ending::ByDevice, "closed by the device");
    return;
  }
  if (m_kind.traceClosing) trace("closed by the device");
  m_state = State::Closing;
  boost::system::error_code ec;
  m_socket.shutdown(tcp::socket::shutdown_send, ec);
  m_timer.expires_after(media().answerTimeout);
  m_timer.async_wait([self = shared_from_this(), dev = m_device.shared_from_this()](
                         const boost::system::error_code& error) {
    if (!error) self->finish();
  });
}

void LinkBase::on_connected() {
  boost::system::error_code ec;
  m_socket.set_option(tcp::no_delay(true), ec);
  m_socket.non_blocking(true, ec);
  m_state = State::Registering;
  m_writing = true;
  // The write refers to m_registration until it completes, so that must stay a member. Reading
  // starts alongside, and the answer may overtake this completion: activate() then finds m_writing
  // set and leaves send_first() to the completion. In the other order activate() calls it itself.
  boost::asio::async_write(m_socket, boost::asio::buffer(m_registration),
                           [self = shared_from_this(), dev = m_device.shared_from_this()](
                               const boost::system::error_code& error, std::size_t n) {
                             if (!self->written(error)) return;
                             self->on_registration_written(n);
                             if (self->m_state == State::Active) self->send_first();
                           });
  wait_read();
}

bool LinkBase::written(const boost::system::error_code& ec) {
  m_writing = false;
  if (closed() || m_frozen) return false;
  if (ec) {
    end(Ending::ByServer, "write failed");
    return false;
  }
  return true;
}

// ---- receiving ----

void LinkBase::wait_read() {
  if (m_noRead) return;
  m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), dev = m_device.shared_from_this()](
                                                  const boost::system::error_code& ec) {
    // Stalled: the bytes stay in the kernel and the window closes.
    if (self->m_state == State::Closed || self->m_frozen || self->m_noRead) return;
    if (ec) {
      self->end(Ending::ByServer, "wait failed");
      return;
    }
    self->on_readable();
  });
}

void LinkBase::on_readable() {
  // One buffer serves every link on the thread: the bytes are copied to m_rx before another read
  // can overwrite them.
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = m_socket.read_some(boost::asio::buffer(buffer.get(), kReadChunk), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
    if (ec) {
      const bool byServer =
          ec == boost::asio::error::eof || (m_kind.resetIsClose && ec == boost::asio::error::connection_reset);
      end(Ending::ByServer, byServer ? "closed by the server" : "read failed");
      return;
    }
    if (m_state == State::Closing) continue;  // read only to see the end
    m_rx.append(buffer.get(), n);
    if (!cut_units() || closed()) return;
    if (m_noRead) return;  // a unit stopped the reading
    // A short read means the socket was drained for now; a full chunk may have more behind it, so
    // the loop reads again.
    if (n < kReadChunk) break;
  }
  wait_read();
}

bool LinkBase::cut_units() {
  std::size_t at = 0;
  while (m_rx.size() - at >= vek::media::kHeadSize) {
    const auto* p = reinterpret_cast<const unsigned char*>(m_rx.data() + at);
    unsigned type = 0;
    std::uint32_t len = 0;
    // Tested before waiting for the payload, so a huge length ends the link at once instead of
    // letting m_rx grow towards it. Before activation this ending counts as a rejection,
    // afterwards as a server close.
    if (!vek::media::read_head(p, m_rx.size() - at, type, len) || len > kMaxServerUnit) {
      DeviceCounters::bump(counters().bad_streams);
      end(Ending::ByServer, "the server's bytes are no media units");
      return false;
    }
    if (m_rx.size() - at < vek::media::kHeadSize + len) break;
    on_unit(type, p + vek::media::kHeadSize, len);
    if (closed()) return false;
    at += vek::media::kHeadSize + len;
  }
  // Whole units go in one erase and a partial one stays for the next read: after a unit with 12
  // payload bytes (20 with its head) and 5 bytes of the next, `at` is 20 and 5 bytes remain.
  m_rx.erase(0, at);
  return true;
}

// ---- the life cycle ----

void LinkBase::activate() {
  m_state = State::Active;
  m_timer.cancel();
  on_active();
  if (!m_writing) send_first();
}

void LinkBase::end(Ending how, const char* why) {
  if (m_state == State::Closed) return;
  if (m_state == State::Closing) {  // the server's end after ours
    finish();
    return;
  }
  on_end(how);
  if (how == Ending::Rejected || (how == Ending::ByServer && m_state != State::Active)) {
    DeviceCounters::bump(counters().*m_kind.rejected);
    trace(why);
  } else if (how == Ending::ByServer) {
    if (m_kind.serverCloses != nullptr) DeviceCounters::bump(counters().*m_kind.serverCloses);
    trace(server_close_trace(why));
  } else {
    trace(why);
  }
  finish();
}

void LinkBase::finish() {
  if (m_state == State::Closed) return;
  // Set before the cancel and the close, so completions they release find the link closed and a
  // repeated call returns early.
  m_state = State::Closed;
  boost::system::error_code ec;
  m_timer.cancel();
  if (m_socket.is_open()) {
    // Unread bytes would make the close a reset (see close()).
    char sink[512];
    // Non-blocking, so draining stops with would_block once nothing is left instead of waiting for
    // the server.
    m_socket.non_blocking(true, ec);
    while (!ec) m_socket.read_some(boost::asio::buffer(sink), ec);
    m_socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  m_socket.close(ec);
  on_finish();
  auto& active = counters().*m_kind.active;
  active.store(active.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

}  // namespace sim
}  // namespace vek
