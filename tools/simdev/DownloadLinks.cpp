#include "DownloadLinks.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "CommandTable.h"
#include "Device.h"
#include "DownloadFile.h"
#include "MediaLinks.h"
#include "codec/media_packet.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kTypeAnswer = 0x6005;  // the registration answer (and media heartbeats)
constexpr unsigned kTypeFileData = 0x6102;
constexpr std::size_t kRequestSections = 13;  // C702: 6 .. 12
constexpr int kSnapshotKind = 10240;          // field 9 of a snapshot request
constexpr std::size_t kMaxChunk = 1 << 20;
// The server sends units of a few words on a download link.
constexpr std::size_t kMaxServerUnit = 65536;
constexpr std::size_t kReadChunk = 16384;
constexpr auto kMaxLag = std::chrono::seconds(1);

using vek::media::put_le32;

bool parse_uint(const std::string& s, long long& out) {
  if (s.empty() || s.size() > 12) return false;
  long long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool parse_endpoint(const std::string& ip, const std::string& port, tcp::endpoint& out) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  long long p = 0;
  if (ec || !parse_uint(port, p) || p < 1 || p > 65535) return false;
  out = tcp::endpoint(address, static_cast<unsigned short>(p));
  return true;
}

}  // namespace

// One file or snapshot download; see DownloadLinks.h.
class DownloadLink : public std::enable_shared_from_this<DownloadLink> {
 public:
  DownloadLink(Device& device, tcp::endpoint target, std::string registration, std::string name,
               bool snapshot, std::uint64_t size, std::size_t chunk)
      : m_device(device),
        m_target(target),
        m_registration(std::move(registration)),
        m_name(std::move(name)),
        m_snapshot(snapshot),
        m_size(size),
        m_chunk(chunk),
        m_file(m_name),
        m_socket(device.context()),
        m_timer(device.context()) {}

  bool closed() const { return m_state == State::Closing || m_state == State::Closed; }
  bool serves(const std::string& name, bool snapshot) const {
    return snapshot ? m_snapshot : (!m_snapshot && m_name == name);
  }

  void start() {
    counters().download_active.store(counters().download_active.load(std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
    boost::system::error_code ec;
    m_socket.open(m_target.protocol(), ec);
    const boost::asio::ip::address& source = m_device.source();
    if (!ec && !source.is_unspecified() && source.is_v4() == m_target.address().is_v4()) {
#ifdef IP_BIND_ADDRESS_NO_PORT
      const int one = 1;
      ::setsockopt(m_socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
      m_socket.bind(tcp::endpoint(source, 0), ec);
    }
    if (ec) {
      end(Ending::Rejected, "cannot open a socket");
      return;
    }
    if (media().sendBuffer > 0) {
      boost::system::error_code ignored;
      m_socket.set_option(boost::asio::socket_base::send_buffer_size(media().sendBuffer), ignored);
    }
    m_timer.expires_after(media().answerTimeout);
    m_timer.async_wait([self = shared_from_this(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      if (error || self->closed() || self->m_state == State::Active) return;
      self->end(Ending::Rejected, "no answer to the registration");
    });
    m_socket.async_connect(m_target, [self = shared_from_this(), dev = m_device.shared_from_this()](
                                         const boost::system::error_code& error) {
      if (self->closed()) return;
      if (error) {
        self->end(Ending::Rejected, "connect failed");
        return;
      }
      self->on_connected();
    });
  }

  // By the device: the file is sent, a replacing request, a drop or a
  // stop. Its side ends first (the server sees every byte, then the end);
  // then it waits, reading, for the server's end, so no unread byte turns
  // the close into a reset.
  void close() {
    if (m_state != State::Registering && m_state != State::Active) {
      end(Ending::ByDevice, "closed by the device");
      return;
    }
    m_state = State::Closing;
    boost::system::error_code ec;
    m_socket.shutdown(tcp::socket::shutdown_send, ec);
    m_timer.cancel();
    m_timer.expires_after(media().answerTimeout);
    m_timer.async_wait([self = shared_from_this(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      if (!error) self->finish();
    });
  }

 private:
  enum class State { Connecting, Registering, Active, Closing, Closed };
  enum class Ending { ByDevice, ByServer, Rejected };

  DeviceCounters& counters() { return m_device.loop_counters(); }
  const MediaConfig& media() const { return m_device.config().media; }
  void trace(const std::string& why) const {
    if (m_device.config().trace)
      m_device.config().trace(m_device.id(), std::string(m_snapshot ? "snapshot" : "download") + " link " +
                                                 m_name + ": " + why);
  }

  void on_connected() {
    boost::system::error_code ec;
    m_socket.set_option(tcp::no_delay(true), ec);
    m_socket.non_blocking(true, ec);
    m_state = State::Registering;
    m_writing = true;
    boost::asio::async_write(m_socket, boost::asio::buffer(m_registration),
                             [self = shared_from_this(), dev = m_device.shared_from_this()](
                                 const boost::system::error_code& error, std::size_t) {
                               self->m_writing = false;
                               if (self->closed()) return;
                               if (error) {
                                 self->end(Ending::ByServer, "write failed");
                                 return;
                               }
                               if (self->m_state == State::Active) self->write_piece();
                             });
    wait_read();
  }

  void wait_read() {
    m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), dev = m_device.shared_from_this()](
                                                    const boost::system::error_code& ec) {
      if (self->m_state == State::Closed) return;
      if (ec) {
        self->end(Ending::ByServer, "wait failed");
        return;
      }
      self->on_readable();
    });
  }

  void on_readable() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = m_socket.read_some(boost::asio::buffer(buffer.get(), kReadChunk), ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
      if (ec) {
        end(Ending::ByServer, ec == boost::asio::error::eof ? "closed by the server" : "read failed");
        return;
      }
      if (m_state == State::Closing) continue;  // read only to see the end
      m_rx.append(buffer.get(), n);
      if (!cut_units() || closed()) return;
      if (n < kReadChunk) break;
    }
    wait_read();
  }

  bool cut_units() {
    std::size_t at = 0;
    while (m_rx.size() - at >= vek::media::kHeadSize) {
      const auto* p = reinterpret_cast<const unsigned char*>(m_rx.data() + at);
      unsigned type = 0;
      std::uint32_t len = 0;
      if (!vek::media::read_head(p, m_rx.size() - at, type, len) || len > kMaxServerUnit) {
        DeviceCounters::bump(counters().bad_streams);
        end(Ending::ByServer, "the server's bytes are no media units");
        return false;
      }
      if (m_rx.size() - at < vek::media::kHeadSize + len) break;
      at += vek::media::kHeadSize + len;
      if (type == kTypeAnswer && m_state == State::Registering) activate();
    }
    m_rx.erase(0, at);
    return true;
  }

  void activate() {
    m_state = State::Active;
    m_timer.cancel();
    DeviceCounters::bump(counters().download_links);
    trace("registered, " + std::to_string(m_size) + " bytes to send");
    m_begin = Clock::now();
    if (!m_writing) write_piece();
  }

  void write_piece() {
    if (m_offset >= m_size) {
      DeviceCounters::bump(counters().downloads_completed);
      trace("sent " + std::to_string(m_size) + " bytes");
      close();
      return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_chunk, m_size - m_offset));
    const unsigned char* data = nullptr;
    if (m_snapshot) {
      data = reinterpret_cast<const unsigned char*>(media().picture->data()) + m_offset;
    } else {
      if (m_piece.size() < n) m_piece.resize(m_chunk);
      m_file.fill(m_offset, m_piece.data(), n);
      data = m_piece.data();
    }
    vek::media::write_head(m_header.data(), kTypeFileData, static_cast<std::uint32_t>(8 + n));
    put_le32(&m_header[8], static_cast<std::uint32_t>(m_offset));
    put_le32(&m_header[12], static_cast<std::uint32_t>(m_size));
    const std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(m_header),
                                                              boost::asio::buffer(data, n)};
    m_writing = true;
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_from_this(), dev = m_device.shared_from_this(), n](
                                 const boost::system::error_code& ec, std::size_t) {
                               self->on_piece_written(ec, n);
                             });
  }

  void on_piece_written(const boost::system::error_code& ec, std::size_t n) {
    m_writing = false;
    if (closed()) return;
    if (ec) {
      end(Ending::ByServer, "write failed");
      return;
    }
    m_offset += n;
    DeviceCounters::bump(counters().download_bytes, n);
    const double rate = media().downloadRate;
    if (rate <= 0 || m_offset >= m_size) {
      write_piece();
      return;
    }
    // Paced: piece k is due when the bytes before it have had their time.
    auto due = m_begin + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(m_offset) / rate));
    const auto now = Clock::now();
    if (due + kMaxLag < now) {
      m_begin += now - (due + kMaxLag);  // fell far behind: no burst to catch up
      due = now;
    }
    if (due <= now) {
      write_piece();
      return;
    }
    m_timer.expires_at(due);
    m_timer.async_wait([self = shared_from_this(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      if (error || self->closed() || self->m_writing) return;
      self->write_piece();
    });
  }

  void end(Ending how, const char* why) {
    if (m_state == State::Closed) return;
    if (m_state == State::Closing) {  // the server's end after ours
      finish();
      return;
    }
    if (how == Ending::Rejected || (how == Ending::ByServer && m_state != State::Active)) {
      DeviceCounters::bump(counters().download_rejected);
      trace(why);
    } else if (how == Ending::ByServer) {
      DeviceCounters::bump(counters().download_server_closes);
      trace(std::string(why) + " after " + std::to_string(m_offset) + " of " + std::to_string(m_size) +
            " bytes");
    } else {
      trace(why);
    }
    finish();
  }

  void finish() {
    if (m_state == State::Closed) return;
    m_state = State::Closed;
    boost::system::error_code ec;
    m_timer.cancel();
    if (m_socket.is_open()) {
      char sink[512];
      m_socket.non_blocking(true, ec);
      while (!ec) m_socket.read_some(boost::asio::buffer(sink), ec);
      m_socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    m_socket.close(ec);
    counters().download_active.store(counters().download_active.load(std::memory_order_relaxed) - 1,
                                     std::memory_order_relaxed);
  }

  Device& m_device;  // valid: the device owns the link or a completion holds both
  const tcp::endpoint m_target;
  const std::string m_registration;
  const std::string m_name;
  const bool m_snapshot;
  const std::uint64_t m_size;
  const std::size_t m_chunk;
  const DownloadFile m_file;
  tcp::socket m_socket;
  boost::asio::steady_timer m_timer;  // answer timeout, the pace, the close
  State m_state = State::Connecting;
  bool m_writing = false;
  std::string m_rx;
  std::array<unsigned char, 16> m_header{};
  std::vector<unsigned char> m_piece;
  std::uint64_t m_offset = 0;  // file bytes written
  Clock::time_point m_begin;
};

// ---- DownloadLinks ---------------------------------------------------------------

DownloadLinks::DownloadLinks(Device& device) : m_device(device) {}

DownloadLinks::~DownloadLinks() { close_all(); }

void DownloadLinks::prune() {
  m_links.erase(std::remove_if(m_links.begin(), m_links.end(),
                               [](const std::shared_ptr<DownloadLink>& l) { return l->closed(); }),
                m_links.end());
}

int DownloadLinks::active() const {
  int n = 0;
  for (const auto& l : m_links)
    if (!l->closed()) ++n;
  return n;
}

void DownloadLinks::close_all() {
  for (auto& l : m_links) l->close();
  m_links.clear();
}

void DownloadLinks::on_request(const ServerUnit& unit) {
  prune();
  DeviceCounters& c = m_device.loop_counters();
  if (unit.media || unit.count() < kRequestSections) {
    m_device.note_malformed();
    return;
  }
  const MediaConfig& media = m_device.config().media;
  long long kind = 0;
  tcp::endpoint target;
  if (!parse_uint(unit.text(9), kind) || !parse_endpoint(unit.text(10), unit.text(11), target)) {
    DeviceCounters::bump(c.download_refused);
    return;
  }
  const bool snapshot = kind == kSnapshotKind;
  if (snapshot && (!media.picture || media.picture->empty())) {
    DeviceCounters::bump(c.download_refused);
    return;
  }
  const std::string name = unit.text(12);
  for (auto& l : m_links)
    if (l->serves(name, snapshot)) l->close();
  prune();
  if (active() + m_device.media().active() >= media.maxLinks) {
    DeviceCounters::bump(c.download_refused);
    return;
  }
  const std::uint64_t size = snapshot ? media.picture->size() : media.fileSize;
  std::size_t chunk = media.downloadChunk;
  if (chunk == 0) chunk = kind > 0 && static_cast<std::size_t>(kind) <= kMaxChunk ? static_cast<std::size_t>(kind) : 10240;
  DeviceCounters::bump(c.download_requests);
  auto link = std::make_shared<DownloadLink>(
      m_device, target,
      DevicePacketBuilder::link_registration(m_device.next_sequence(), m_device.id(), 103, unit.text(6),
                                             std::to_string(size), name, ""),
      name, snapshot, size, chunk);
  m_links.push_back(link);
  link->start();
}

namespace {

void on_download_c702(Device& device, const ServerUnit& unit) { device.downloads().on_request(unit); }

}  // namespace

void CommandTable::add_downloads(CommandTable& table) { table.add(702, &on_download_c702); }

}  // namespace sim
}  // namespace vek
