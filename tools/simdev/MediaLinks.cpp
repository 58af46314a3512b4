/*
 * Turns a server's requests for live video and pictures into outgoing media links and feeds them.
 * The handlers at the end pass a request to the device's MediaLinks, which checks it, closes the
 * link it replaces, applies the link limit and starts a new MediaLink. Once the server has
 * answered the registration, the link drives itself: a finished write leads to the next, at once
 * or through the pace timer, and two writes must never overlap. Faults set flags that these
 * completions look at. Links that have closed are dropped from the list when the next request
 * comes in.
 */
#include "MediaLinks.h"

#include "codec/media_packet.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "CommandTable.h"
#include "Device.h"
#include "DeviceFault.h"
#include "LinkBase.h"
#include "MediaClip.h"
#include "RecordLinks.h"
#include "TalkLinks.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kTypeMediaAnswer = 0x6000;  // live-video link registered
constexpr unsigned kTypeLinkHeart = 0x6005;    // capture answer, heartbeat, PTZ
constexpr unsigned kTypeFrameDc = 0x6012;      // "00dc" video frame
constexpr unsigned kTypeFrameWb = 0x6013;      // "00wb" audio frame
// 8000 samples a second, one byte each.
constexpr double kAudioBytesPerSecond = 8000;  // G.711
constexpr unsigned kTypeFileData = 0x6102;     // capture picture piece
// The payload length is what tells a PTZ packet from other packets of type 0x6005 on a live link.
constexpr std::size_t kPtzPayload = 12;
constexpr double kDefaultRate = 25;
// A paced link that fell this far behind starts over from now instead of
// sending the backlog at once.
constexpr Millis kMaxLag{1000};
// reset_mid_frame(): how often to look whether the half frame was
// acknowledged, and how long at most (a reset discards the unacknowledged).
constexpr Millis kAckPoll{2};
constexpr Millis kAckLimit{1000};

// Sections of the requests (counted from the head, 0).
constexpr std::size_t kStreamRequestSections = 13;  // C508 / C551: 6 .. 12
constexpr std::size_t kCaptureRequestSections = 10;  // C510: 6 .. 9

using vek::media::get_le32;
using vek::media::put_le16;
using vek::media::put_le32;
using vek::media::put_le64;

// Wall-clock time is for the time stamps only. Pacing and deadlines use the steady Clock, so a
// change of the system time cannot stall or rush a link.
long long wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The match is exact, case included. For an unknown name `out` keeps its old value and the result
// is false.
bool parse_media_fault(const std::string& text, MediaFault& out) {
  static const struct {
    const char* name;
    MediaFault fault;
  } kFaults[] = {{"none", MediaFault::None},
                 {"no-link", MediaFault::NoLink},
                 {"no-frames", MediaFault::NoFrames},
                 {"close-early", MediaFault::CloseEarly}};
  for (const auto& f : kFaults) {
    if (text == f.name) {
      out = f.fault;
      return true;
    }
  }
  return false;
}

// One live-video or capture link; see MediaLinks.h.
class MediaLink : public LinkBase {
 public:
  enum class Kind { Live, Capture };

  MediaLink(Device& device, Kind kind, tcp::endpoint target, std::string registration, int channel,
            int streamType)
      : LinkBase(device, link_kind(kind, channel, streamType), target, std::move(registration)),
        m_kind(kind),
        m_channel(channel),
        m_streamType(streamType) {}

  Kind kind() const { return m_kind; }
  // Captures never match, although they carry a channel and stream type 0 as well; a close request
  // for live link 3/0 must not end a capture made with field 3.
  bool serves(int channel, int streamType) const {
    return m_kind == Kind::Live && m_channel == channel && m_streamType == streamType;
  }

  // ---- faults ----

  // Nothing more read or written; the socket stays open and the link
  // counts as open until stop. Cancelling puts nothing on the wire.
  bool freeze() {
    // A link already frozen gives false, so that MediaLinks::freeze() counts only the links newly
    // struck.
    if (closed() || m_frozen) return false;
    m_frozen = true;
    boost::system::error_code ec;
    m_socket.cancel(ec);
    m_timer.cancel();
    return true;
  }
  // Nothing is cancelled here, only the flag is raised; on_end() later uses it to tell that a
  // close by the server answers the fault.
  bool stop_reading() {
    if (closed() || m_frozen || m_noRead) return false;
    m_noRead = true;
    return true;
  }
  bool reset_mid_frame() {
    // A link already resetting says no, so a second call of MediaLinks::reset_mid_frame() moves on
    // to the next streaming link.
    if (m_kind != Kind::Live || m_state != State::Active || m_frozen || m_resetting) return false;
    m_resetting = true;
    // async_write may send its buffers in several steps, so a second write begun now could mix its
    // bytes into the frame under way. In that case on_frame_written() starts the half frame.
    if (!m_writing) {
      m_timer.cancel();  // the pace
      write_half_frame();
    }  // else after the frame being written
    return true;
  }
  // True once, when the server has closed a frozen link.
  bool frozen_close_seen() {
    // Nothing reads a frozen link, so the close has to be asked of the socket itself. m_closeSeen
    // makes sure each link reports it once.
    if (!m_frozen || m_closeSeen || !m_socket.is_open() || !peer_closed(m_socket.native_handle()))
      return false;
    m_closeSeen = true;
    return true;
  }
  bool frozen_unseen() const { return m_frozen && !m_closeSeen && m_socket.is_open(); }

 private:
  static LinkKind link_kind(Kind kind, int channel, int streamType) {
    // Captures count into the same media counters as live links. The text names the link, such as
    // "media link 0/1".
    LinkKind k{std::string(kind == Kind::Live ? "media" : "capture") + " link " + std::to_string(channel) + "/" +
                   std::to_string(streamType),
               &DeviceCounters::media_active, &DeviceCounters::media_rejected,
               &DeviceCounters::media_server_closes};
    k.sendBuffer = true;
    return k;
  }

  void on_unit(unsigned type, const unsigned char*, std::size_t len) override {
    // Until the answer for this kind of link arrives, other units are ignored: 0x6000 activates a
    // live link, 0x6005 a capture.
    if (m_state == State::Registering) {
      const unsigned answer = m_kind == Kind::Live ? kTypeMediaAnswer : kTypeLinkHeart;
      if (type == answer) activate();
      return;
    }
    if (m_kind == Kind::Live && type == kTypeLinkHeart && len == kPtzPayload)
      DeviceCounters::bump(counters().media_ptz);
  }

  void on_registration_written(std::size_t n) override { DeviceCounters::bump(counters().media_bytes, n); }

  void on_end(Ending how) override {
    // Only a close by the server on a frozen or stalled link counts as its reaction to the fault;
    // a link closed by the device does not.
    if (how == Ending::ByServer && (m_frozen || m_noRead)) m_device.note_fault_media_close();
  }

  // ---- sending ----

  void on_active() override {
    DeviceCounters::bump(counters().media_links);
    if (m_kind == Kind::Live) {
      // The configured rate has three cases. Above 0 it sets both stamps and pace. At 0 the stamps
      // follow the clip's rate but frames go out unpaced. Below 0 the clip's rate sets both. With
      // rate 0 and a 30 per second clip, m_stampStep is 33333 and m_interval is zero.
      const double rate = media().frameRate;
      const double clipRate = media().clip->frame_rate();
      const double nominal = rate > 0 ? rate : (clipRate > 0 ? clipRate : kDefaultRate);
      m_stampStep = std::llround(1e6 / nominal);
      m_stampBase = wall_micros();
      const double pace = rate < 0 ? nominal : rate;  // 0: as fast as possible
      m_interval = pace > 0 ? std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(1.0 / pace))
                            : Clock::duration::zero();
      // The first frame is due now, so the second falls due one interval after activation, however
      // long the first write took.
      m_due = Clock::now();
    }
  }

  void send_first() override {
    // write_frame() needs the stamp step and interval set by on_active(), so activation has to
    // come first. The faults here concern live links only; a capture sends its picture regardless.
    if (m_kind == Kind::Live) {
      if (media().fault == MediaFault::NoFrames) return;  // registered, silent, reading
      if (media().fault == MediaFault::CloseEarly) {
        close();
        return;
      }
      write_frame();
    } else {
      write_piece();
    }
  }

  // The head of frame m_sent (type, length, time stamp) into m_header; the
  // frame's access unit is returned in `index`.
  std::size_t frame_head(std::size_t& index) {
    const MediaClip& clip = *media().clip;
    // m_sent runs on across passes while the index wraps: in a clip of 100 frames, m_sent 205
    // picks frame 5. The clip must not be empty, which on_stream_request() checks before it makes
    // a link.
    index = static_cast<std::size_t>(m_sent % clip.size());
    const std::size_t size = clip.frame_size(index);
    // Computed stamps depend on m_sent alone, so they keep rising evenly when the clip starts
    // over: at 25 frames a second, frame 3 is m_stampBase + 120000.
    const auto stamp = media().stampSendTime ? static_cast<std::uint64_t>(wall_micros())
                                             : static_cast<std::uint64_t>(m_stampBase) +
                                                   static_cast<std::uint64_t>(m_stampStep) * m_sent;
    m_sei.clear();
    if (media().stampSei) {
      // Start code, SEI, user data unregistered of 32 bytes: the UUID, then
      // the time as hex digits (no zero bytes, so no emulation prevention).
      static const char kHead[] = {0, 0, 0, 1, 6, 5, 32};
      m_sei.assign(kHead, sizeof kHead);
      m_sei.append(kSendTimeSei, 16);
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(stamp));
      m_sei.append(digits, 16);
      // The stop bit and its zero padding, which end the SEI unit.
      m_sei.push_back(static_cast<char>(0x80));
    }
    m_header[0] = 0x40;
    m_header[1] = 0x40;
    put_le16(&m_header[2], kTypeFrameDc);
    // The length leaves out the first 8 bytes of the head but counts the time stamp. A 1000-byte
    // unit gives 1008, or 1048 with the 40-byte SEI.
    put_le32(&m_header[4], static_cast<std::uint32_t>(m_sei.size() + size + 8));
    put_le64(&m_header[8], stamp);
    return size;
  }

  // The audio of one frame interval after frame m_sent, in m_audio with its
  // head in m_audioHeader; 0 without live audio.
  std::size_t audio_after_frame() {
    const std::shared_ptr<const std::string>& audio = media().liveAudio;
    // An empty file has to leave here: the loop below would never fill m_audio, and the modulo
    // would divide by zero.
    if (!audio || audio->empty()) return 0;
    // Taken from the stamp step, not the pace, so an unpaced link still sends the right amount per
    // frame: 40000 microseconds give 320 bytes.
    const auto bytes = static_cast<std::size_t>(std::llround(kAudioBytesPerSecond * m_stampStep / 1e6));
    m_audio.clear();
    while (m_audio.size() < bytes) {
      // Copies up to the end of the file, then goes on from its start. With a 100-byte file and
      // 320 bytes wanted from position 0, the pieces are 100, 100, 100 and 20, and m_audioAt ends
      // at 20 for the next frame.
      const std::size_t n = std::min(bytes - m_audio.size(), audio->size() - m_audioAt);
      m_audio.append(*audio, m_audioAt, n);
      m_audioAt = (m_audioAt + n) % audio->size();
    }
    std::copy(m_header.begin(), m_header.begin() + 16, m_audioHeader.begin());  // "@@" and the time stamp
    put_le16(&m_audioHeader[2], kTypeFrameWb);
    put_le32(&m_audioHeader[4], static_cast<std::uint32_t>(m_audio.size() + 8));
    return m_audio.size();
  }

  void write_frame() {
    const MediaClip& clip = *media().clip;
    std::size_t index = 0;
    const std::size_t size = frame_head(index);
    const std::size_t audio = audio_after_frame();
    // The buffers only point at the members and the clip, so m_header, m_sei, m_audio and
    // m_audioHeader must stay unchanged until the completion runs. Parts not in use have length 0
    // and add nothing to the wire.
    const std::array<boost::asio::const_buffer, 5> buffers = {
        boost::asio::buffer(m_header.data(), m_header.size()),
        boost::asio::buffer(m_sei),
        boost::asio::buffer(clip.frame_data(index), size),
        boost::asio::buffer(m_audioHeader.data(), audio > 0 ? m_audioHeader.size() : 0),
        boost::asio::buffer(m_audio.data(), audio)};
    m_writing = true;
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_as<MediaLink>(), dev = m_device.shared_from_this()](
                                 const boost::system::error_code& ec, std::size_t n) {
                               self->on_frame_written(ec, n);
                             });
  }

  void on_frame_written(const boost::system::error_code& ec, std::size_t n) {
    if (!written(ec)) return;
    // Advanced only after the whole frame went out, so a half frame written next is the one that
    // follows it in the clip.
    ++m_sent;
    DeviceCounters::bump(counters().media_frames);
    DeviceCounters::bump(counters().media_bytes, n);
    // A pending reset comes before the clipPasses check, so a link asked to reset does so even
    // after its last frame.
    if (m_resetting) {
      write_half_frame();
      return;
    }
    // With 2 passes of a 100-frame clip the link closes at m_sent 200. At 0 or below the clip
    // loops without end.
    if (media().clipPasses > 0 &&
        m_sent >= static_cast<std::uint64_t>(media().clipPasses) * media().clip->size()) {
      close();  // the device drops the link; the server sees its end
      return;
    }
    // No timer here: the completion of each write sets the speed. Calling write_frame() directly
    // does not nest, since asio never runs a completion handler inside the call that starts the
    // operation.
    if (m_interval == Clock::duration::zero()) {
      write_frame();
      return;
    }
    // Counting from the due time, not from now, keeps the average rate. At 40 ms a frame, a link
    // 300 ms late sends frames back to back until it has caught up; one 1.5 s late drops the lost
    // time and goes on from now.
    m_due += m_interval;
    const auto now = Clock::now();
    if (m_due + kMaxLag < now) m_due = now;
    if (m_due <= now) {
      write_frame();
      return;
    }
    m_timer.expires_at(m_due);
    m_timer.async_wait([self = shared_as<MediaLink>(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      // Cancelling cannot call back a timer that has already expired; its handler still arrives
      // without an error. The flags keep it from writing on a frozen link or into a half frame.
      if (error || self->closed() || self->m_frozen || self->m_writing || self->m_resetting) return;
      self->write_frame();
    });
  }

  // reset-mid-frame: the first half of the next frame, head included, then
  // the reset once the peer has acknowledged it.
  void write_half_frame() {
    std::size_t index = 0;
    const std::size_t size = frame_head(index);
    // For a 1000-byte unit, half is 508: the 16-byte head and 492 bytes of the unit. For a unit
    // under 16 bytes, only part of the head goes out, which the min() below allows for.
    const std::size_t half = (m_header.size() + size) / 2;
    const std::size_t fromHead = std::min(half, m_header.size());
    const std::array<boost::asio::const_buffer, 2> buffers = {
        boost::asio::buffer(m_header.data(), fromHead),
        boost::asio::buffer(media().clip->frame_data(index), half - fromHead)};
    m_writing = true;
    trace("fault: half a frame, then a reset");
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_as<MediaLink>(), dev = m_device.shared_from_this()](
                                 const boost::system::error_code& ec, std::size_t n) {
                               // This completion does its own checks instead of using written().
                               // The bytes are counted, but not a frame, and m_sent stays as it
                               // is.
                               self->m_writing = false;
                               if (self->closed()) return;
                               if (ec) {
                                 self->end(Ending::ByServer, "write failed");
                                 return;
                               }
                               DeviceCounters::bump(self->counters().media_bytes, n);
                               self->m_ackDeadline = Clock::now() + kAckLimit;
                               self->reset_when_acknowledged();
                             });
  }

  void reset_when_acknowledged() {
    // Runs right after the write and then every 2 ms. The deadline makes sure a peer that
    // acknowledges nothing cannot put off the reset for longer than about a second.
    if (unacknowledged_bytes(m_socket.native_handle()) > 0 && Clock::now() < m_ackDeadline) {
      m_timer.expires_after(kAckPoll);
      m_timer.async_wait([self = shared_as<MediaLink>(), dev = m_device.shared_from_this()](
                             const boost::system::error_code& error) {
        if (!error && !self->closed()) self->reset_when_acknowledged();
      });
      return;
    }
    trace("reset by the device");
    // The reset sets the state directly and does not go through end(), so the active count is
    // lowered by hand below. Separate load and store are enough only while a single thread changes
    // this counter.
    m_state = State::Closed;
    m_timer.cancel();
    abort_socket(m_socket);
    counters().media_active.store(counters().media_active.load(std::memory_order_relaxed) - 1,
                                  std::memory_order_relaxed);
  }

  void write_piece() {
    // on_capture_request() has refused a missing or empty picture, so there is at least one piece
    // to send.
    const std::string& picture = *media().picture;
    if (m_offset >= picture.size()) return;  // sent; the link stays open
    // At least one byte, or a chunk size of 0 would send empty pieces forever.
    const std::size_t chunk = std::max<std::size_t>(1, media().snapChunk);
    const std::size_t size = std::min(chunk, picture.size() - m_offset);
    m_header[0] = 0x40;
    m_header[1] = 0x40;
    put_le16(&m_header[2], kTypeFileData);
    // The 8 covers the offset and the picture size that follow. A 2500-byte picture in chunks of
    // 1000 goes out as 1000, 1000 and 500 bytes at offsets 0, 1000 and 2000.
    put_le32(&m_header[4], static_cast<std::uint32_t>(size + 8));
    put_le32(&m_header[8], static_cast<std::uint32_t>(m_offset));
    put_le32(&m_header[12], static_cast<std::uint32_t>(picture.size()));
    const std::array<boost::asio::const_buffer, 2> buffers = {
        boost::asio::buffer(m_header.data(), m_header.size()),
        boost::asio::buffer(picture.data() + m_offset, size)};
    m_writing = true;
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_as<MediaLink>(), dev = m_device.shared_from_this(), size](
                                 const boost::system::error_code& ec, std::size_t n) {
                               if (!self->written(ec)) return;
                               DeviceCounters::bump(self->counters().media_bytes, n);
                               // Moved on only after the write, as the buffers were built from the
                               // old offset. After the last piece the picture is counted once, and
                               // the write_piece() call below finds nothing left and returns.
                               self->m_offset += size;
                               if (self->m_offset >= self->media().picture->size())
                                 DeviceCounters::bump(self->counters().snaps_sent);
                               self->write_piece();
                             });
  }

  const Kind m_kind;
  const int m_channel;
  const int m_streamType;
  // The head of the current frame or picture piece; rewritten for each, so never while m_writing
  // is set.
  std::array<unsigned char, 16> m_header{};
  std::array<unsigned char, 16> m_audioHeader{};
  std::string m_sei;          // the send-time SEI in front of the frame being written
  std::string m_audio;        // live audio after the frame being written
  std::size_t m_audioAt = 0;  // where the next audio starts in the file
  std::uint64_t m_sent = 0;  // frames written on this link
  // Microseconds: the wall clock at activation and the length of one frame. Set for live links
  // only.
  long long m_stampBase = 0;
  long long m_stampStep = 0;
  Clock::duration m_interval{};
  // When the next frame should go out; may lie in the past while the link catches up.
  Clock::time_point m_due;
  std::size_t m_offset = 0;  // picture bytes written
  // Faults, see MediaLinks.h.
  bool m_resetting = false;
  bool m_closeSeen = false;  // frozen, and the server's close was seen
  Clock::time_point m_ackDeadline;
};

// ---- MediaLinks ----------------------------------------------------------------

MediaLinks::MediaLinks(Device& device) : m_device(device) {}

MediaLinks::~MediaLinks() { close_all(); }

void MediaLinks::prune() {
  // This drops only the list's hold on a link. Pending completions have their own, so the object
  // lives until the last of them has run.
  m_links.erase(std::remove_if(m_links.begin(), m_links.end(),
                               [](const std::shared_ptr<MediaLink>& l) { return l->closed(); }),
                m_links.end());
}

void MediaLinks::refused() { DeviceCounters::bump(m_device.loop_counters().media_refused); }

int MediaLinks::active() const {
  int n = 0;
  for (const auto& l : m_links)
    if (!l->closed()) ++n;
  return n;
}

void MediaLinks::close_all() {
  for (auto& l : m_links) l->close();
  m_links.clear();
}

int MediaLinks::freeze() {
  int n = 0;
  for (auto& l : m_links)
    if (l->freeze()) ++n;
  return n;
}

int MediaLinks::stop_reading() {
  int n = 0;
  for (auto& l : m_links)
    if (l->stop_reading()) ++n;
  return n;
}

bool MediaLinks::reset_mid_frame() {
  for (auto& l : m_links)
    if (l->reset_mid_frame()) return true;
  return false;
}

int MediaLinks::poll_frozen_closes() {
  int n = 0;
  // frozen_close_seen() is true once per link, so adding up the results of repeated calls counts
  // no close twice.
  for (auto& l : m_links)
    if (l->frozen_close_seen()) ++n;
  return n;
}

bool MediaLinks::has_unseen_frozen() const {
  for (const auto& l : m_links)
    if (l->frozen_unseen()) return true;
  return false;
}

void MediaLinks::on_stream_request(const ServerUnit& unit, bool c551) {
  // ",<seq>,C508,<id>,,<time>,<session id>,<1 open / 0 close>,<channel>,
  //  <stream type>,0,<media address>,<media port>,"; C551 has 1 in place of
  // the stream type and means stream type 2.
  prune();
  DeviceCounters& c = m_device.loop_counters();
  int open = 0;
  int channel = 0;
  int streamType = 2;
  tcp::endpoint target;
  // The section count is checked before any section is read. C551 leaves streamType at its preset
  // 2, as its section 9 means something else.
  if (unit.media || unit.count() < kStreamRequestSections || !parse_int(unit.text(7), open) ||
      !parse_int(unit.text(8), channel) || (!c551 && !parse_int(unit.text(9), streamType))) {
    m_device.note_malformed();
    return;
  }
  // A close needs only channel and stream type, so address and port are not looked at, though
  // their sections must be there. Any number other than 0 opens.
  if (open == 0) {
    DeviceCounters::bump(c.media_stops);
    if (m_device.config().trace) {
      m_device.config().trace(m_device.id(), "close request for media link " + std::to_string(channel) + "/" +
                                                 std::to_string(streamType));
    }
    for (auto& l : m_links)
      if (l->serves(channel, streamType)) l->close();
    prune();
    return;
  }
  const MediaConfig& media = m_device.config().media;
  // These checks stand before the replacement below, so an open request with a bad address or
  // channel leaves a running link alone.
  if (!media.clip || media.clip->empty() || channel < 0 ||
      channel >= m_device.config().registration.channels || streamType < 0 || streamType > 2 ||
      !parse_endpoint(unit.text(11), unit.text(12), target)) {
    refused();
    return;
  }
  // The same channel and stream type again: the new request replaces the link.
  for (auto& l : m_links)
    if (l->serves(channel, streamType)) l->close();
  prune();
  // Checked after the replacement and prune(), so that a replaced link which has closed no longer
  // takes up a place. Captures share this limit.
  if (active() >= media.maxLinks) {
    refused();
    return;
  }
  DeviceCounters::bump(c.media_requests);
  if (media.fault == MediaFault::NoLink) return;  // taken, never acted on
  auto link = std::make_shared<MediaLink>(
      m_device, MediaLink::Kind::Live, target,
      DevicePacketBuilder::link_registration(m_device.next_sequence(), m_device.id(), 102,
                                             unit.text(6), "", std::to_string(channel),
                                             std::to_string(streamType)),
      channel, streamType);
  // Listed before it starts, so close_all() and the faults can reach it from its first step.
  m_links.push_back(link);
  link->start();
}

void MediaLinks::on_capture_request(const ServerUnit& unit) {
  // ",<seq>,C510,<id>,,<time>,<session id>,<field>,<media address>,<media port>,"
  prune();
  int field = 0;
  tcp::endpoint target;
  if (unit.media || unit.count() < kCaptureRequestSections) {
    m_device.note_malformed();
    return;
  }
  const MediaConfig& media = m_device.config().media;
  // Unlike in a stream request, an unreadable number in section 7 counts as refused here, not as
  // malformed.
  if (!media.picture || media.picture->empty() || !parse_int(unit.text(7), field) ||
      !parse_endpoint(unit.text(8), unit.text(9), target)) {
    refused();
    return;
  }
  // One capture at a time: a new request replaces the earlier link.
  for (auto& l : m_links)
    if (l->kind() == MediaLink::Kind::Capture) l->close();
  prune();
  if (active() >= media.maxLinks) {
    refused();
    return;
  }
  DeviceCounters::bump(m_device.loop_counters().media_requests);
  // The request's field takes the place of the channel, and stream type 0 is only a filler that
  // shows up in the link's name.
  auto link = std::make_shared<MediaLink>(
      m_device, MediaLink::Kind::Capture, target,
      DevicePacketBuilder::link_registration(m_device.next_sequence(), m_device.id(), 107,
                                             unit.text(6), std::to_string(field),
                                             std::to_string(media.picture->size()), "1"),
      field, 0);
  m_links.push_back(link);
  link->start();
}

// ---- Command handlers ------------------------------------------------------------

namespace {

void on_stream_c508(Device& device, const ServerUnit& unit) {
  device.media().on_stream_request(unit, false);
}
void on_stream_c551(Device& device, const ServerUnit& unit) {
  device.media().on_stream_request(unit, true);
}
void on_capture_c510(Device& device, const ServerUnit& unit) {
  device.media().on_capture_request(unit);
}

}  // namespace

// Builds on the signalling() table. The media handlers are plain functions that find their links
// through the Device they are given, so they tie the table to no single device.
std::shared_ptr<CommandTable> CommandTable::with_media() {
  auto table = signalling();
  table->add(508, &on_stream_c508);
  table->add(551, &on_stream_c551);
  table->add(510, &on_capture_c510);
  add_record_handlers(*table);
  table->add(550, &on_talk_c550);
  add_downloads(*table);
  add_upgrades(*table);
  return table;
}

}  // namespace sim
}  // namespace vek
