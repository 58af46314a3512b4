/*
 * Answers a talk request by connecting to the address it names and sending the configured audio
 * there in a loop at its real rate, while counting and optionally recording what comes back.
 * TalkLinks checks each request and holds at most one TalkLink, which must see two answers in
 * order before it becomes active. From then on each completed write leads to the next frame, at
 * once or through a timer, so one write is out at a time. A separate timer raises the talk signal
 * after registration, and a generation count silences timers set before close_all().
 */
#include "TalkLinks.h"

#include <fcntl.h>
#include <sys/types.h>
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
#include "LinkBase.h"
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
constexpr std::size_t kRequestSections = 13;  // C550: 6 .. 12
// A paced link that fell this far behind starts over from now instead of
// sending the backlog at once.
constexpr Millis kMaxLag{1000};
constexpr int kMaxSuffix = 1000;

long long wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Playing time of that many audio bytes: 320 bytes give 320 * 1000000 / 8000 = 40000 microseconds.
Clock::duration audio_duration(std::size_t bytes) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::microseconds(static_cast<long long>(bytes) * 1000000 / TalkLinks::kBytesPerSecond));
}

std::string file_safe(const std::string& id) {
  std::string s;
  for (const char c : id) {
    // A '/' or '.' in the id becomes '_', so the id cannot lead the recording out of its
    // directory.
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
    // O_EXCL makes a taken name fail with EEXIST instead of overwriting an earlier recording. Only
    // that error moves on to the next suffix; for others the caller reads errno.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// One talk link; see TalkLinks.h.
class TalkLink : public LinkBase {
 public:
  TalkLink(Device& device, tcp::endpoint target, std::string registration, int number)
      : LinkBase(device, link_kind(), target, std::move(registration)), m_number(number) {}
  ~TalkLink() override { close_record(); }

 private:
  static LinkKind link_kind() {
    LinkKind k{"talk link", &DeviceCounters::talk_active, &DeviceCounters::talk_rejected,
               &DeviceCounters::talk_server_closes};
    // A reset is how a server that closes with our audio unread ends it.
    k.resetIsClose = true;
    return k;
  }

  const TalkConfig& talk() const { return m_device.config().talk; }

  void on_unit(unsigned type, const unsigned char* payload, std::size_t len) override {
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
    // Counted whether or not a file is open; the bytes leave out the time stamp.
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
    // A write may take only part of the data, so the loop goes on with the rest. After a failure
    // the file is closed, and later audio is counted but no longer stored.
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
    // The -1 makes a second call harmless: a failed write, on_finish() and the destructor can each
    // get here.
    m_recordFd = -1;
  }

  // ---- sending ----

  void on_active() override {
    DeviceCounters::bump(counters().talk_links);
    trace("registered");
    open_record();
    m_stampBase = wall_micros();
    // The pace follows the steady clock, so a change of the wall clock alters neither the gaps
    // between frames nor the stamps, which only start from it.
    m_due = Clock::now();
  }

  void send_first() override { write_frame(); }

  // Sends the next piece of audio, up to 320 bytes; the last piece of a pass may be shorter, so
  // 1000 bytes go as 320, 320, 320 and 40. The header is a member because the asynchronous write
  // still reads it after this method returns, which is also why a second write must not start
  // before the first completes.
  void write_frame() {
    const std::string& audio = *talk().audio;
    const std::size_t size = std::min(TalkLinks::kFrameBytes, audio.size() - m_offset);
    vek::media::write_head(m_header.data(), kTypeAudio, static_cast<std::uint32_t>(kStamp + size));
    // Taken from the total sent, not summed frame by frame, so rounding does not build up: after
    // 960 bytes the stamp is the base plus 120000 microseconds. The total runs on when the audio
    // loops.
    vek::media::put_le64(m_header.data() + vek::media::kHeadSize,
                         static_cast<std::uint64_t>(m_stampBase + m_sentBytes * 1000000 / TalkLinks::kBytesPerSecond));
    const std::array<boost::asio::const_buffer, 2> buffers = {
        boost::asio::buffer(m_header.data(), m_header.size()),
        boost::asio::buffer(audio.data() + m_offset, size)};
    m_writing = true;
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_as<TalkLink>(), dev = m_device.shared_from_this(), size](
                                 const boost::system::error_code& ec, std::size_t) {
                               self->on_frame_written(ec, size);
                             });
  }

  void on_frame_written(const boost::system::error_code& ec, std::size_t size) {
    if (!written(ec)) return;
    DeviceCounters::bump(counters().talk_frames_sent);
    DeviceCounters::bump(counters().talk_bytes_sent, size);
    m_sentBytes += static_cast<long long>(size);
    m_offset += size;
    if (m_offset >= talk().audio->size()) m_offset = 0;  // loop
    // Advanced from the previous due time and not from now, so late timers do not slow the average
    // rate. With a frame due at 0 ms and written at 5 ms, the next is due at 40 ms, not 45.
    m_due += audio_duration(size);
    const auto now = Clock::now();
    // A shorter lag is made up by writing frames back to back until the due time lies ahead again.
    if (m_due + kMaxLag < now) m_due = now;
    if (m_due <= now) {
      write_frame();
      return;
    }
    m_timer.expires_at(m_due);
    m_timer.async_wait([self = shared_as<TalkLink>(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      // The timer is shared with the base class's link object, so the state is looked at again
      // before a frame is written.
      if (error || self->closed() || self->m_writing) return;
      self->write_frame();
    });
  }

  void on_finish() override { close_record(); }

  const int m_number;
  bool m_firstAnswer = false;
  std::array<unsigned char, vek::media::kStampedHeadSize> m_header{};
  std::size_t m_offset = 0;   // into the audio
  // Never reset by the loop, unlike m_offset, since the time stamps grow from it.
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

// A link that closed by itself may still be held here, so the pointer alone does not tell.
int TalkLinks::active() const { return m_link && !m_link->closed() ? 1 : 0; }

void TalkLinks::close_all() {
  // Cancelling cannot stop a completion that is already queued with success; the changed
  // generation makes that one return without a signal.
  ++m_generation;
  m_signalTimer.cancel();
  if (m_link) m_link->close();
  m_link.reset();
}

void TalkLinks::on_request(const ServerUnit& unit) {
  // ",<seq>,C550,<id>,,<time>,<session id>,<1 open / 0 stop>,,1,0,<media
  //  address>,<media port>,"
  DeviceCounters& c = m_device.loop_counters();
  // A missing section or a section 7 that is not a number counts as malformed, while an unusable
  // address further down counts as refused.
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
  // Checked before the old link is closed, so a refused request leaves a running talk alone.
  if (!talk.audio || talk.audio->empty() || !parse_endpoint(unit.text(11), unit.text(12), target)) {
    DeviceCounters::bump(c.talk_refused);
    return;
  }
  // One talk per device: a new request replaces the link.
  if (m_link) m_link->close();
  DeviceCounters::bump(c.talk_requests);
  // The link number grows only for links really made, so refused requests leave no gaps in the
  // record file names.
  m_link = std::make_shared<TalkLink>(
      m_device, target,
      DevicePacketBuilder::talk_link_registration(m_device.next_sequence(), m_device.id(), unit.text(6)),
      ++m_linksMade);
  m_link->start();
}

void TalkLinks::on_registered() {
  const TalkConfig& talk = m_device.config().talk;
  if (!talk.signal) return;
  // Setting the expiry cancels a wait still pending, so a repeated registration restarts the delay
  // and does not raise two signals.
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
  // An empty packet is neither sent nor counted.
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
