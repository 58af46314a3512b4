#include "TalkLinks.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "Device.h"
#include "DevicePacketBuilder.h"
#include "codec/media_packet.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kTypeAudio = 0x6411;        // audio both ways; "00wb" at the host
constexpr unsigned kTypeAnswerFirst = 0x6005;  // the server's two answers, in order
constexpr unsigned kTypeAnswerSecond = 0x6401;
constexpr std::size_t kAnswerPayload = 8;
constexpr std::size_t kStamp = 8;
// The server sends units of at most a few hundred bytes on a talk link.
constexpr std::size_t kMaxServerUnit = 65536;
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kRequestSections = 13;  // C550: 6 .. 12
// A paced link that fell this far behind starts over from now instead of
// sending the backlog at once.
constexpr Millis kMaxLag{1000};
constexpr int kMaxSuffix = 1000;

bool parse_int(const std::string& s, int& out) {
  std::size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  if (s.size() == i || s.size() - i > 9) return false;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = s[0] == '-' ? -v : v;
  return true;
}

bool parse_endpoint(const std::string& ip, const std::string& port, tcp::endpoint& out) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  int p = 0;
  if (ec || !parse_int(port, p) || p < 1 || p > 65535) return false;
  out = tcp::endpoint(address, static_cast<unsigned short>(p));
  return true;
}

long long wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::duration audio_duration(std::size_t bytes) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::microseconds(static_cast<long long>(bytes) * 1000000 / TalkLinks::kBytesPerSecond));
}

std::string file_safe(const std::string& id) {
  std::string s;
  for (const char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    s += keep ? c : '_';
  }
  return s.empty() ? std::string("dev") : s;
}

// DIR/base.g711, or base-2.g711 ... when taken; -1 when none can be made.
int create_record_file(const std::string& dir, const std::string& base, std::string& path) {
  for (int n = 1; n <= kMaxSuffix; ++n) {
    path = dir + "/" + base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".g711";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// One talk link; see TalkLinks.h.
class TalkLink : public std::enable_shared_from_this<TalkLink> {
 public:
  TalkLink(Device& device, tcp::endpoint target, std::string registration, int number)
      : m_device(device),
        m_target(target),
        m_registration(std::move(registration)),
        m_number(number),
        m_socket(device.context()),
        m_timer(device.context()) {}
  ~TalkLink() { close_record(); }

  bool closed() const { return m_state == State::Closing || m_state == State::Closed; }

  void start() {
    counters().talk_active.store(counters().talk_active.load(std::memory_order_relaxed) + 1,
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
    m_timer.expires_after(media_timeout());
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

  // By the device: a stop request, a replacing request, a drop or a stop.
  // Its side first, then it waits, reading, for the server's end (as a
  // media link does, so nothing written is lost to a reset).
  void close() {
    if (m_state != State::Registering && m_state != State::Active) {
      end(Ending::ByDevice, "closed by the device");
      return;
    }
    trace("closed by the device");
    m_state = State::Closing;
    boost::system::error_code ec;
    m_socket.shutdown(tcp::socket::shutdown_send, ec);
    m_timer.cancel();
    m_timer.expires_after(media_timeout());
    m_timer.async_wait([self = shared_from_this(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      if (!error) self->finish();
    });
  }

 private:
  enum class State { Connecting, Registering, Active, Closing, Closed };
  enum class Ending { ByDevice, ByServer, Rejected };

  DeviceCounters& counters() { return m_device.loop_counters(); }
  const TalkConfig& talk() const { return m_device.config().talk; }
  Millis media_timeout() const { return m_device.config().media.answerTimeout; }
  void trace(const std::string& why) const {
    if (m_device.config().trace) m_device.config().trace(m_device.id(), "talk link: " + why);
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
                               if (self->m_state == State::Active) self->write_frame();
                             });
    wait_read();
  }

  // ---- receiving ----

  void wait_read() {
    m_socket.async_wait(tcp::socket::wait_read,
                        [self = shared_from_this(), dev = m_device.shared_from_this()](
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
        // A reset is how a server that closes with our audio unread ends it.
        end(Ending::ByServer, ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset
                                  ? "closed by the server"
                                  : "read failed");
        return;
      }
      if (m_state == State::Closing) continue;  // read only to see the end
      m_rx.append(buffer.get(), n);
      if (!cut_units() || closed()) return;
      if (n < kReadChunk) break;
    }
    wait_read();
  }

  // False when the server's bytes are no media units; the link is closed.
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
      on_unit(type, p + vek::media::kHeadSize, len);
      if (closed()) return false;
      at += vek::media::kHeadSize + len;
    }
    m_rx.erase(0, at);
    return true;
  }

  void on_unit(unsigned type, const unsigned char* payload, std::size_t len) {
    if (m_state == State::Registering) {
      // The two answers, in their order; a media heartbeat cannot come
      // before the device has sent anything.
      if (!m_firstAnswer && type == kTypeAnswerFirst && len == kAnswerPayload) {
        m_firstAnswer = true;
      } else if (m_firstAnswer && type == kTypeAnswerSecond && len == kAnswerPayload) {
        activate();
      }
      return;
    }
    if (type != kTypeAudio) return;  // media heartbeats (0x6005)
    if (len < kStamp) {
      m_device.note_malformed();
      return;
    }
    DeviceCounters::bump(counters().talk_frames_received);
    DeviceCounters::bump(counters().talk_bytes_received, len - kStamp);
    record(payload + kStamp, len - kStamp);
  }

  // ---- recording ----

  void open_record() {
    if (talk().recordDir.empty()) return;
    m_recordFd = create_record_file(talk().recordDir,
                                    file_safe(m_device.id()) + "-talk-" + std::to_string(m_number), m_recordPath);
    if (m_recordFd < 0) trace(std::string("cannot record: ") + std::strerror(errno));
  }
  void record(const unsigned char* data, std::size_t len) {
    while (m_recordFd >= 0 && len > 0) {
      const ssize_t w = ::write(m_recordFd, data, len);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        trace("recording " + m_recordPath + " failed");
        close_record();
        return;
      }
      data += w;
      len -= static_cast<std::size_t>(w);
    }
  }
  void close_record() {
    if (m_recordFd >= 0) ::close(m_recordFd);
    m_recordFd = -1;
  }

  // ---- sending ----

  void activate() {
    m_state = State::Active;
    m_timer.cancel();
    DeviceCounters::bump(counters().talk_links);
    trace("registered");
    open_record();
    m_stampBase = wall_micros();
    m_due = Clock::now();
    if (!m_writing) write_frame();
  }

  void write_frame() {
    const std::string& audio = *talk().audio;
    const std::size_t size = std::min(TalkLinks::kFrameBytes, audio.size() - m_offset);
    vek::media::write_head(m_header.data(), kTypeAudio, static_cast<std::uint32_t>(kStamp + size));
    vek::media::put_le64(m_header.data() + vek::media::kHeadSize,
                         static_cast<std::uint64_t>(m_stampBase + m_sentBytes * 1000000 / TalkLinks::kBytesPerSecond));
    const std::array<boost::asio::const_buffer, 2> buffers = {
        boost::asio::buffer(m_header.data(), m_header.size()),
        boost::asio::buffer(audio.data() + m_offset, size)};
    m_writing = true;
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_from_this(), dev = m_device.shared_from_this(), size](
                                 const boost::system::error_code& ec, std::size_t) {
                               self->on_frame_written(ec, size);
                             });
  }

  void on_frame_written(const boost::system::error_code& ec, std::size_t size) {
    m_writing = false;
    if (closed()) return;
    if (ec) {
      end(Ending::ByServer, "write failed");
      return;
    }
    DeviceCounters::bump(counters().talk_frames_sent);
    DeviceCounters::bump(counters().talk_bytes_sent, size);
    m_sentBytes += static_cast<long long>(size);
    m_offset += size;
    if (m_offset >= talk().audio->size()) m_offset = 0;  // loop
    m_due += audio_duration(size);
    const auto now = Clock::now();
    if (m_due + kMaxLag < now) m_due = now;
    if (m_due <= now) {
      write_frame();
      return;
    }
    m_timer.expires_at(m_due);
    m_timer.async_wait([self = shared_from_this(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      if (error || self->closed() || self->m_writing) return;
      self->write_frame();
    });
  }

  void end(Ending how, const char* why) {
    if (m_state == State::Closed) return;
    if (m_state == State::Closing) {  // the server's end after ours
      finish();
      return;
    }
    if (how == Ending::Rejected || (how == Ending::ByServer && m_state != State::Active)) {
      DeviceCounters::bump(counters().talk_rejected);
    } else if (how == Ending::ByServer) {
      DeviceCounters::bump(counters().talk_server_closes);
    }
    trace(why);
    finish();
  }

  void finish() {
    if (m_state == State::Closed) return;
    m_state = State::Closed;
    boost::system::error_code ec;
    m_timer.cancel();
    if (m_socket.is_open()) {
      // Unread bytes would make the close a reset.
      char sink[512];
      m_socket.non_blocking(true, ec);
      while (!ec) m_socket.read_some(boost::asio::buffer(sink), ec);
      m_socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    m_socket.close(ec);
    close_record();
    counters().talk_active.store(counters().talk_active.load(std::memory_order_relaxed) - 1,
                                 std::memory_order_relaxed);
  }

  Device& m_device;  // valid: the device owns the link or a completion holds both
  const tcp::endpoint m_target;
  const std::string m_registration;
  const int m_number;
  tcp::socket m_socket;
  boost::asio::steady_timer m_timer;  // answer timeout, then the pace
  State m_state = State::Connecting;
  bool m_writing = false;
  bool m_firstAnswer = false;
  std::string m_rx;  // server bytes not yet cut
  std::array<unsigned char, vek::media::kStampedHeadSize> m_header{};
  std::size_t m_offset = 0;   // into the audio
  long long m_sentBytes = 0;  // audio bytes written on this link
  long long m_stampBase = 0;
  Clock::time_point m_due;
  int m_recordFd = -1;
  std::string m_recordPath;
};

// ---- TalkLinks ---------------------------------------------------------------

TalkLinks::TalkLinks(Device& device) : m_device(device), m_signalTimer(device.context()) {}

// With the device: no completion holds the link any more (each would hold
// the device), so it goes without a close of its own.
TalkLinks::~TalkLinks() { m_signalTimer.cancel(); }

int TalkLinks::active() const { return m_link && !m_link->closed() ? 1 : 0; }

void TalkLinks::close_all() {
  ++m_generation;
  m_signalTimer.cancel();
  if (m_link) m_link->close();
  m_link.reset();
}

void TalkLinks::on_request(const ServerUnit& unit) {
  // ",<seq>,C550,<id>,,<time>,<session id>,<1 open / 0 stop>,,1,0,<media
  //  address>,<media port>,"
  DeviceCounters& c = m_device.loop_counters();
  int open = 0;
  if (unit.media || unit.count() < kRequestSections || !parse_int(unit.text(7), open)) {
    m_device.note_malformed();
    return;
  }
  if (m_link && m_link->closed()) m_link.reset();
  if (open == 0) {
    DeviceCounters::bump(c.talk_stops);
    if (m_device.config().trace) m_device.config().trace(m_device.id(), "talk stop request");
    if (m_link) m_link->close();
    m_link.reset();
    return;
  }
  tcp::endpoint target;
  const TalkConfig& talk = m_device.config().talk;
  if (!talk.audio || talk.audio->empty() || !parse_endpoint(unit.text(11), unit.text(12), target)) {
    DeviceCounters::bump(c.talk_refused);
    return;
  }
  // One talk per device: a new request replaces the link.
  if (m_link) m_link->close();
  DeviceCounters::bump(c.talk_requests);
  m_link = std::make_shared<TalkLink>(
      m_device, target,
      DevicePacketBuilder::talk_link_registration(m_device.next_sequence(), m_device.id(), unit.text(6)),
      ++m_linksMade);
  m_link->start();
}

void TalkLinks::on_registered() {
  const TalkConfig& talk = m_device.config().talk;
  if (!talk.signal) return;
  m_signalTimer.expires_after(talk.signalAfter);
  m_signalTimer.async_wait([this, dev = m_device.shared_from_this(), gen = m_generation](
                               const boost::system::error_code& ec) {
    // The device holds this object as long as it lives.
    if (ec || gen != m_generation || dev->state() != Device::State::Registered) return;
    raise_signal(m_device.config().talk.signalFlag);
  });
}

void TalkLinks::raise_signal(const std::string& flag) {
  const std::string packet =
      DevicePacketBuilder::talk_signal(m_device.next_sequence(), m_device.id(), m_device.position(), flag);
  if (packet.empty()) return;
  m_device.send(packet);
  DeviceCounters::bump(m_device.loop_counters().talk_signals);
}

void TalkLinks::on_signal_answer() { DeviceCounters::bump(m_device.loop_counters().talk_signal_answers); }

void on_talk_c550(Device& device, const ServerUnit& unit) {
  device.talk().on_request(unit);
}

}  // namespace sim
}  // namespace vek
