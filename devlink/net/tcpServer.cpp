#include "net/tcpServer.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "net/cloexec_socket.h"
#include "net/lib_stats.h"
#include "net/timing.h"
#include "svcommon/vek_log.h"

namespace COMMON {

namespace {

// Connections reclaimed by one sweep from which the heap is trimmed.
constexpr std::size_t kTrimAfterReclaimed = 256;

}  // namespace

tcpServer::tcpServer(io_service_pool& pool, const ST_NET_PARAM& param,
                     std::shared_ptr<send_budget> budget)
    : m_acceptor(pool.get_io_service()),
      m_retryTimer(m_acceptor.get_executor()),
      m_pool(pool),
      m_param(param),
      m_budget(std::move(budget)),
      m_housekeepTimer(m_acceptor.get_executor()) {
  using boost::asio::ip::tcp;
  const tcp::endpoint endpoint(tcp::v4(), param.usPort);
  // Close-on-exec, so a child the host starts holds no copy of the port
  // (the host could not listen on it again while the child lives).
  boost::system::error_code ec;
  open_cloexec(m_acceptor, endpoint.protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "socket");
  m_acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen(boost::asio::socket_base::max_listen_connections);
  // accept4 below takes what is waiting and must not block when nothing is.
  m_acceptor.native_non_blocking(true);

  const auto now = std::chrono::steady_clock::now();
  m_nextStallCheck = now + std::chrono::milliseconds(vek::timing::kStallCheckPeriodMs);
  m_nextSweep = now + std::chrono::milliseconds(vek::timing::sweep_period_ms());
  doAccept();
  arm_housekeeping();
}

tcpServer::~tcpServer() {
  try {
    stop();
  } catch (const std::exception& e) {
    VEK_LOG(1, "tcpServer::~tcpServer() - stop failed: %s", e.what());
  }
  {
    std::unique_lock<vek::rw_mutex> lk(m_connLock);
    m_conns.clear();
  }
  boost::system::error_code ec;
  m_retryTimer.cancel(ec);
  m_housekeepTimer.cancel(ec);
  m_acceptor.close(ec);
}

void tcpServer::doAccept() {
  if (m_stopped) return;
  m_acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                        [this](const boost::system::error_code& ec) { on_readable(ec); });
}

void tcpServer::on_readable(const boost::system::error_code& error) {
  if (m_stopped) return;
  if (error) {
    accept_failed(error);
    return;
  }
  // Every connection waiting, up to a batch, so a busy loop does not take
  // one per turn; each is made close-on-exec as it is accepted, so a child
  // the host starts meanwhile inherits none.
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      accept_failed(boost::system::error_code(errno, boost::system::system_category()));
      return;
    }
    if (!take(fd)) return;
  }
  if (m_burstFailures > 0) {
    VEK_LOG(1, "tcpServer::on_accept() - accepting again after %d failed accepts",
            m_burstFailures);
    m_burstFailures = 0;
  }
  m_retryDelayMs = 0;
  doAccept();
}

bool tcpServer::take(int fd) {
  boost::shared_ptr<connObj> conn;
  {
    // Checked under the lock, so a connection is either in the map when
    // stop() stops them all, or never started.
    std::unique_lock<vek::rw_mutex> lk(m_connLock);
    if (m_stopped) {
      ::close(fd);
      return false;
    }
    conn = boost::make_shared<connObj>(m_pool.get_io_service(), m_param);
    conn->SetBudget(m_budget);
    conn->SetWatch(m_watch);
    boost::system::error_code ec;
    conn->socket().assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return true;
    }
    m_conns.emplace(conn.get(), conn);
  }
  vek::stats::add(vek::stats::kConnectionsAccepted);
  conn->start();
  return true;
}

namespace {

// Errors about the one peer being accepted: the next one may be fine.
bool peer_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void tcpServer::accept_failed(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;  // stop or destruction
  ++m_acceptFailuresTotal;
  if (peer_error(error)) {
    VEK_LOG(3, "tcpServer::on_accept() - accept failed: %s", error.message().c_str());
    doAccept();
    return;
  }
  // Out of descriptors or memory (or something unexpected): accepting at
  // once would fail again at once, so wait, longer while it lasts.
  if (m_burstFailures++ == 0) {
    VEK_LOG(1, "tcpServer::on_accept() - accept failed: %s; retrying every %d to %d ms",
            error.message().c_str(), kAcceptRetryFirstMs, kAcceptRetryMaxMs);
  }
  m_retryDelayMs = m_retryDelayMs == 0 ? kAcceptRetryFirstMs
                                       : std::min(2 * m_retryDelayMs, kAcceptRetryMaxMs);
  m_retryTimer.expires_after(std::chrono::milliseconds(m_retryDelayMs));
  m_retryTimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !m_stopped) doAccept();
  });
}

void tcpServer::arm_housekeeping() {
  // Woken only as often as the nearer of the two is due.
  const auto next = std::min(m_nextStallCheck, m_nextSweep);
  m_housekeepTimer.expires_at(next);
  m_housekeepTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || m_stopped) return;
    housekeep();
    if (!m_stopped) arm_housekeeping();
  });
}

void tcpServer::housekeep() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= m_nextStallCheck) {
    close_stalled();
    m_nextStallCheck = now + std::chrono::milliseconds(vek::timing::kStallCheckPeriodMs);
  }
  if (now >= m_nextSweep) {
    try {
      clearConn();
    } catch (const std::exception& e) {
      VEK_LOG(1, "tcpServer::housekeep() - sweep failed: %s", e.what());
    }
    m_nextSweep = now + std::chrono::milliseconds(vek::timing::sweep_period_ms());
  }
}

void tcpServer::clearConn() {
  std::vector<connObj*> stopped = m_watch->take_stopped();
  if (stopped.empty()) return;
  std::vector<connObj*> waiting;
  std::vector<boost::shared_ptr<connObj>> reclaimed;  // destroyed outside the lock
  {
    std::unique_lock<vek::rw_mutex> lk(m_connLock);
    for (connObj* conn : stopped) {
      auto it = m_conns.find(conn);
      if (it == m_conns.end()) continue;
      if (it->second->is_stop()) {
        VEK_LOG(2, "tcpServer::ClearConn() - conn:0x%p", static_cast<void*>(conn));
        reclaimed.push_back(std::move(it->second));
        m_conns.erase(it);
      } else {
        waiting.push_back(conn);
      }
    }
  }
  m_watch->keep_stopped(waiting);
  const std::size_t count = reclaimed.size();
  reclaimed.clear();
  // A fleet that went at once leaves thousands of freed connections in the
  // heap's free lists; handing their pages back lets the resident set follow
  // the fleet down. Only after large sweeps: a trim walks the whole heap.
  if (count >= kTrimAfterReclaimed) malloc_trim(0);
}

void tcpServer::close_stalled() {
  std::vector<connObj*> writing = m_watch->take_writing();
  if (writing.empty()) return;
  std::vector<connObj*> still;
  std::vector<boost::shared_ptr<connObj>> stalled;
  {
    // An entry is followed only while the map holds its connection.
    std::shared_lock<vek::rw_mutex> lk(m_connLock);
    for (connObj* conn : writing) {
      auto it = m_conns.find(conn);
      if (it == m_conns.end() || !conn->still_writing()) continue;
      still.push_back(conn);
      if (conn->write_stalled()) stalled.push_back(it->second);
    }
  }
  m_watch->keep_writing(still);
  for (const auto& conn : stalled) conn->close_stalled();
}

void tcpServer::stop() {
  {
    std::unique_lock<vek::rw_mutex> lk(m_connLock);
    m_stopped = true;
    std::memset(&m_param, 0, sizeof m_param);
  }
  std::unique_lock<vek::rw_mutex> lk(m_connLock);
  for (auto& entry : m_conns) entry.second->stop();
}

std::size_t tcpServer::GetConnCount() const {
  std::shared_lock<vek::rw_mutex> lk(m_connLock);
  return m_conns.size();
}

unsigned short tcpServer::GetLocalPort() const {
  boost::system::error_code ec;
  const auto endpoint = m_acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace COMMON
