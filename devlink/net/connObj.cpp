#include "net/connObj.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "net/lib_stats.h"
#include "devlink/vek_errors.h"
#include "net/timing.h"
#include "svcommon/vek_log.h"

namespace COMMON {
namespace {

long long now_us() {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return (vek::timing::now() - kEpoch).total_microseconds();
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  char text[80];
  std::snprintf(text, sizeof text, "%s:%d", ep.address().to_string().c_str(),
                static_cast<int>(ep.port()));
  return text;
}

}  // namespace

connObj::connObj(boost::asio::io_context& ios, const ST_NET_PARAM& param)
    : m_strand(boost::asio::make_strand(ios)),
      m_socket(ios),
      m_lastWriteUs(now_us()),
      m_progressUs(m_lastWriteUs.load()),
      m_lastRecvUs(m_lastWriteUs.load()),
      m_param(param) {}

connObj::~connObj() {
  VEK_LOG(2, "connObj::~connObj() - 0x%p enter.", static_cast<void*>(this));
  m_watch.reset();  // going now: not an entry for anyone's sweep
  mark_stopped();
  {
    std::lock_guard<std::mutex> lk(m_writeLock);
    m_chunks.clear();
    unqueue_locked(m_pending);
  }
  {
    std::lock_guard<std::mutex> lk(m_readLock);
    m_readBuf.reset();
    m_readQueue.clear();
  }
  close_socket();  // under the socket lock, after any outside stop()
}

void connObj::start() {
  boost::asio::dispatch(m_strand, [self = shared_from_this()] { self->do_start(); });
}

void connObj::do_start() {
  // Once started, stop() may touch the socket; it reads this flag after
  // setting stopped, so one of the two always sees the other.
  if (m_started.exchange(true)) return;
  vek::stats::add(vek::stats::kConnectionsStarted);
  count_close();
  if (m_stopped) {
    close_socket();
    return;
  }
  boost::system::error_code remote_ec, local_ec;
  const auto remote = m_socket.remote_endpoint(remote_ec);
  const auto local = m_socket.local_endpoint(local_ec);
  if (remote_ec || local_ec) {
    // The peer left before we looked: nobody has heard of this connection,
    // so it goes quietly and the owner reclaims it like any stopped one.
    VEK_LOG(2, "COMMON::connObj::start() - conn: 0x%p, no endpoint: %s",
            static_cast<void*>(this), (remote_ec ? remote_ec : local_ec).message().c_str());
    mark_stopped();
    close_socket();
    return;
  }
  m_remoteAddress = endpoint_text(remote);
  m_localAddress = endpoint_text(local);
  const long long now = now_us();
  m_lastWriteUs = now;
  m_lastRecvUs = now;
  raise(CONN_EVENT_CONNECTED, nullptr, 0);
  if (!m_stopped) doRead();
}

void connObj::SetReadSize(int size) { m_readSize = std::max(1, std::min(size, kReadBufSize)); }

void connObj::doRead() {
  if (!m_socket.is_open()) return;
  char* buffer = take_read_buf();
  if (buffer == nullptr) return;  // no memory: reading ends here
  const int size = m_readBufSize;
  char* where = nullptr;
  const std::size_t direct = m_target ? m_target->read_into(this, where) : 0;
  if (direct == 0) {
    m_socket.async_read_some(
        boost::asio::buffer(buffer, static_cast<std::size_t>(size)),
        boost::asio::bind_executor(
            m_strand, [self = shared_from_this(), buffer](const boost::system::error_code& ec,
                                                          std::size_t n) {
              self->route_read(ec, n, buffer, nullptr, 0);
            }));
    return;
  }
  // The rest of a unit straight into its place, then the own buffer for
  // what comes after it: one read, one copy.
  const std::array<boost::asio::mutable_buffer, 2> buffers = {
      boost::asio::buffer(where, direct), boost::asio::buffer(buffer, static_cast<std::size_t>(size))};
  m_socket.async_read_some(
      buffers, boost::asio::bind_executor(
                   m_strand, [self = shared_from_this(), buffer, target = m_target, direct](
                                 const boost::system::error_code& ec, std::size_t n) {
                     self->route_read(ec, n, buffer, target.get(), direct);
                   }));
}

void connObj::route_read(const boost::system::error_code& error, std::size_t count,
                         char* buffer, read_target* target, std::size_t direct) {
  // A stopped connection's completions go nowhere: its owner may already be
  // gone (a client is destroyed right after it stopped its connection).
  if (m_stopped) {
    drop_read_buf(buffer);
    return;
  }
  if (!error) vek::stats::add(vek::stats::kBytesReceived, count);
  // Straight to the connection: a running one is its owner's until it
  // stops, and a stopped one was answered above.
  handle_read(error, count, buffer, target, direct);
}

void connObj::route_write(const boost::system::error_code& error, std::size_t count,
                          int expected) {
  if (m_stopped) return;
  if (!error) vek::stats::add(vek::stats::kBytesSent, count);
  // Straight to the connection, as reads go.
  handle_write(error, count, reinterpret_cast<void*>(static_cast<std::intptr_t>(expected)));
}

void connObj::handle_read(const boost::system::error_code& error, std::size_t count,
                          char* buffer) {
  handle_read(error, count, buffer, nullptr, 0);
}

void connObj::handle_read(const boost::system::error_code& error, std::size_t count,
                          char* buffer, read_target* target, std::size_t direct) {
  if (m_stopped) return;
  if (error) {
    VEK_LOG(2, "COMMON::connObj::handle_read() - conn: 0x%p, fail: %s",
            static_cast<void*>(this), error.message().c_str());
    drop_read_buf(buffer);
    handle_close();
    return;
  }
  m_lastRecvUs = now_us();
  // The bytes that went to their place come first: they were first on the
  // wire. Then the rest, from the own buffer; then read again into it.
  const std::size_t there = std::min(count, direct);
  if (there > 0 && target != nullptr) target->read_filled(this, there);
  if (count > there && !m_stopped)
    raise(CONN_EVENT_DATA, reinterpret_cast<unsigned char*>(buffer), static_cast<int>(count - there));
  release_read_buf(buffer, count - there);
  if (!m_stopped) doRead();
}

int connObj::SendData(const char* data, int len) { return queue(nullptr, data, len); }

int connObj::SendShared(std::shared_ptr<const void> owner, const char* data, int len) {
  if (!owner) return ERR_INVALID_PARAM;
  return queue(std::move(owner), data, len);
}

int connObj::queue(std::shared_ptr<const void> owner, const char* data, int len) {
  if (len > kMaxSend) {
    // Closing touches the socket, which belongs to the strand; the closed
    // event is raised there too, never on the sender's thread, where the
    // caller may hold locks that the event's handler takes. Nothing was
    // sent, so the caller hears of a failure.
    if (mark_stopped()) {
      boost::asio::post(m_strand, [self = shared_from_this()] {
        self->close_socket();
        self->report_close(true);
      });
    }
    return ERR_INVALID_PARAM;
  }
  if (len < 0 || (len > 0 && data == nullptr)) return ERR_INVALID_PARAM;
  if (m_stopped) return ERR_NOT_FOUND;

  // Chunks are built outside the lock, so senders on other threads do not
  // wait for each other's copies.
  std::list<chunk> fresh;
  int offset = 0;
  do {
    const int n = std::min(len - offset, kChunkPayload);
    chunk c;
    if (owner) {
      c.owner = owner;
      c.shared = data + offset;
    } else {
      c.block.reset(new char[kChunkHeader + n]);
      const std::int32_t header[3] = {1, n, 0};
      std::memcpy(c.block.get(), header, sizeof header);
      if (n > 0) std::memcpy(c.block.get() + kChunkHeader, data + offset, n);
    }
    c.len = n;
    fresh.push_back(std::move(c));
    offset += n;
  } while (offset < len);

  bool kick = false;
  {
    std::lock_guard<std::mutex> lk(m_writeLock);
    // Checked again under the lock: release() empties the queue under it
    // once stopped, so nothing queued after that would ever be freed early.
    if (m_stopped) return ERR_NOT_FOUND;
    if (m_pending > kMaxPending) return ERR_SEND_QUEUE_FULL;
    if (m_budget && !m_budget->take(len)) return ERR_SEND_QUEUE_FULL;
    m_pending += len;
    m_chunks.splice(m_chunks.end(), fresh);
    if (!m_writing) {
      m_writing = true;
      kick = true;
      m_progressUs = now_us();  // a write chain starts: no stall before it
    }
  }
  if (kick) {
    if (m_watch && !m_watchedWriting.exchange(true)) m_watch->writing(this);
    boost::asio::dispatch(m_strand, [self = shared_from_this()] { self->write_next(); });
  }
  return 0;
}

void connObj::write_next() {
  chunk c;
  {
    std::lock_guard<std::mutex> lk(m_writeLock);
    if (m_stopped || m_chunks.empty()) {
      m_writing = false;
      return;
    }
    c = std::move(m_chunks.front());
    m_chunks.pop_front();
    unqueue_locked(c.len);
  }
  if (!m_socket.is_open()) {
    std::lock_guard<std::mutex> lk(m_writeLock);
    m_writing = false;
    return;
  }
  const char* payload = c.payload();
  const int len = c.len;
  // The handler owns the chunk, so its memory goes when the write is done.
  boost::asio::async_write(
      m_socket, boost::asio::buffer(payload, len),
      boost::asio::bind_executor(
          m_strand, [self = shared_from_this(), c = std::move(c)](
                        const boost::system::error_code& ec, std::size_t n) {
            self->route_write(ec, n, c.len);
          }));
}

void connObj::handle_write(const boost::system::error_code& error, std::size_t count,
                           void* expected) {
  if (m_stopped) return;
  if (error) {
    close_socket();
    VEK_LOG(2, "COMMON::connObj::handle_write() - conn: 0x%p, fail: %s",
            static_cast<void*>(this), error.message().c_str());
    handle_close();
    return;
  }
  m_lastWriteUs = now_us();
  m_progressUs = m_lastWriteUs.load();
  const int want = static_cast<int>(reinterpret_cast<std::intptr_t>(expected));
  if (count < static_cast<std::size_t>(std::max(want, 0))) {
    close_socket();
    handle_close();
    return;
  }
  write_next();
  raise(CONN_EVENT_SENT, reinterpret_cast<unsigned char*>(static_cast<std::intptr_t>(want)),
        static_cast<int>(count));
}

void connObj::handle_close() { report_close(mark_stopped()); }

void connObj::report_close(bool first) {
  VEK_LOG(3, "COMMON::connObj::handle_close() - conn: 0x%p", static_cast<void*>(this));
  shutdown_socket();
  {
    std::lock_guard<std::mutex> lk(m_writeLock);
    m_writing = false;
  }
  if (first && !m_closeReported.exchange(true)) raise(CONN_EVENT_CLOSED, nullptr, 0);
  release();
}

void connObj::stop() {
  const bool first = mark_stopped();
  shutdown_socket();
  if (!first || !m_started) return;  // before start, start closes it itself
  // The socket belongs to the strand: closed there, after any handler that
  // is running now. Not owned by a counted pointer (never in production):
  // the destructor closes it instead.
  if (boost::shared_ptr<connObj> self = weak_from_this().lock())
    boost::asio::post(m_strand, [self] { self->release(); });
}

void connObj::release() {
  close_socket();
  std::list<chunk> chunks;
  {
    std::lock_guard<std::mutex> lk(m_writeLock);
    chunks.swap(m_chunks);
    unqueue_locked(m_pending);
    m_writing = false;
  }
  {
    // A buffer still in a read goes when that read completes.
    std::lock_guard<std::mutex> lk(m_readLock);
    if (!m_readBufInUse) {
      m_readBuf.reset();
      m_readBufSize = 0;
    }
  }
}

void connObj::drop_read_buf(char* buffer) {
  std::lock_guard<std::mutex> lk(m_readLock);
  if (buffer != m_readBuf.get()) return;
  m_readBuf.reset();
  m_readBufSize = 0;
  m_readBufInUse = false;
}

int connObj::GetReadBufNum() {
  std::lock_guard<std::mutex> lk(m_readLock);
  return m_readBuf ? 1 : 0;
}

bool connObj::mark_stopped() {
  m_stopTime = vek::timing::now_seconds();
  const bool first = !m_stopped.exchange(true);
  count_close();
  if (first && m_watch) m_watch->stopped(this);
  return first;
}

void connObj::count_close() {
  // Once both flags are set, whichever of start and stop sees them counts.
  if (m_started && m_stopped && !m_closeCounted.exchange(true)) vek::stats::add(vek::stats::kConnectionsClosed);
}

void connObj::shutdown_socket() {
  // Before start the owner may still be accepting or connecting into the
  // socket on its loop; the socket is left alone then and closed by start
  // or the destructor.
  if (!m_started) return;
  std::lock_guard<std::mutex> lk(m_socketLock);
  if (m_socket.is_open()) {
    boost::system::error_code ec;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
}

void connObj::close_socket() {
  std::lock_guard<std::mutex> lk(m_socketLock);
  boost::system::error_code ec;
  m_socket.close(ec);
}

bool connObj::is_stop() const {
  if (!m_stopped) return false;
  const long long elapsed =
      static_cast<long long>(vek::timing::now_seconds()) - static_cast<long long>(m_stopTime);
  return std::llabs(elapsed) >= vek::timing::kConnGraceSeconds;
}

int connObj::GetSendBufNum() {
  std::lock_guard<std::mutex> lk(m_writeLock);
  return static_cast<int>(m_chunks.size());
}

int connObj::GetPendingBytes() {
  std::lock_guard<std::mutex> lk(m_writeLock);
  return m_pending;
}

void connObj::ClearSendBuf() {
  std::lock_guard<std::mutex> lk(m_writeLock);
  m_chunks.clear();
  unqueue_locked(m_pending);
}

void connObj::unqueue_locked(int bytes) {
  m_pending -= bytes;
  if (m_budget && bytes != 0) m_budget->give(bytes);
}

bool connObj::write_stalled() const {
  {
    std::lock_guard<std::mutex> lk(m_writeLock);
    if (!m_writing || m_stopped) return false;
  }
  return now_us() - m_progressUs > vek::timing::kWriteStallSeconds * 1000000LL;
}

bool connObj::still_writing() {
  // Cleared first: a chain that starts from here on enters itself again,
  // and this entry then goes, so there is always exactly one.
  m_watchedWriting.store(false);
  {
    std::lock_guard<std::mutex> lk(m_writeLock);
    if (!m_writing || m_stopped) return false;
  }
  return !m_watchedWriting.exchange(true);
}

void connObj::close_stalled() {
  boost::asio::post(m_strand, [self = shared_from_this()] {
    if (self->m_stopped) return;
    int queued = 0;
    {
      std::lock_guard<std::mutex> lk(self->m_writeLock);
      queued = self->m_pending;
    }
    VEK_LOG(1, "COMMON::connObj::close_stalled() - conn: 0x%p, %s: nothing written for %ld s with %d bytes queued, closed",
            static_cast<void*>(self.get()), self->m_remoteAddress.c_str(), vek::timing::kWriteStallSeconds, queued);
    self->close_socket();
    self->handle_close();
  });
}

void connObj::pushReadBuf(char* data, int len) {
  if (data == nullptr) return;
  std::lock_guard<std::mutex> lk(m_readLock);
  m_readQueue.push_back(st_read_buf{len, data});
}

void connObj::popReadBuf(st_read_buf& out) {
  std::lock_guard<std::mutex> lk(m_readLock);
  if (m_readQueue.empty()) return;
  out = m_readQueue.front();
  m_readQueue.erase(m_readQueue.begin());
}

void connObj::reportReadBuf() {
  for (int i = 0; i < kReportBatch; ++i) {
    st_read_buf rb{0, nullptr};
    popReadBuf(rb);
    if (rb.data == nullptr) break;
    raise(CONN_EVENT_DATA, reinterpret_cast<unsigned char*>(rb.data), rb.len);
    release_read_buf(rb.data, rb.len < 0 ? 0 : static_cast<std::size_t>(rb.len));
  }
}

char* connObj::take_read_buf() {
  std::lock_guard<std::mutex> lk(m_readLock);
  if (m_readBufInUse) return nullptr;  // one read at a time
  // Grown (or made) between two reads, never under one. Not zero-filled: a
  // page is touched only when a read reaches it, and nothing reads beyond
  // what a read delivered.
  if (!m_readBuf || m_readBufSize != m_readSize) {
    m_readBuf.reset(new (std::nothrow) char[static_cast<std::size_t>(m_readSize)]);
    m_readBufSize = m_readBuf ? m_readSize : 0;
    if (!m_readBuf) return nullptr;
  }
  m_readBufInUse = true;
  return m_readBuf.get();
}

void connObj::release_read_buf(char* buffer, std::size_t /*used*/) {
  std::lock_guard<std::mutex> lk(m_readLock);
  // Only the own buffer goes back; anything else is the caller's.
  if (buffer == m_readBuf.get()) m_readBufInUse = false;
}

void connObj::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(m_strand, delay);
  timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](const boost::system::error_code&) {
    fn();
  });
}

bool connObj::check_no_recv() const {
  return now_us() - m_lastRecvUs > vek::timing::kConnNoTrafficMicros;
}

bool connObj::check_no_write() const {
  return now_us() - m_lastWriteUs > vek::timing::kConnNoTrafficMicros;
}

void connObj::raise(int event, unsigned char* data, int len) {
  NET_EVENT_FN fn = m_param.fnNetEvent;
  if (fn == nullptr) return;
  // A throwing callback must not unwind through the strand and leave the
  // connection half-way through a read or write.
  try {
    fn(this, event, data, len, m_param.llNetUser);
  } catch (const std::exception& e) {
    VEK_LOG(1, "COMMON::connObj::raise() - conn: 0x%p, event %d, callback threw: %s",
            static_cast<void*>(this), event, e.what());
  } catch (...) {
    VEK_LOG(1, "COMMON::connObj::raise() - conn: 0x%p, event %d, callback threw",
            static_cast<void*>(this), event);
  }
}

}  // namespace COMMON
