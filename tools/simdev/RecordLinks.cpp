/*
 * Serves record searches and replays by opening an outgoing link for each accepted request. The
 * request handler checks the sections, builds a RecordLink with its own copies of what it will
 * send or describe, lists it and starts it. The server's answer activates the link; on_active()
 * must run before send_first(), because the description uses the rate worked out there. From then
 * on each write's completion starts the next step, so m_header and the other send buffers are
 * never changed under a pending write.
 */
#include "RecordLinks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "CommandTable.h"
#include "Device.h"
#include "LinkBase.h"
#include "MediaClip.h"
#include "RecordCatalogue.h"
#include "codec/media_packet.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kTypeLinkAnswer = 0x6000;
constexpr unsigned kTypeSearchData = 0x6101;
constexpr unsigned kTypeDescription = 0x6701;
constexpr unsigned kTypeReplayDc = 0x6703;
constexpr int kSearchRegistration = 108;
constexpr int kReplayRegistration = 104;

constexpr std::size_t kResultPayload = 268;       // 276-byte packets
constexpr std::size_t kNameField = 248;
constexpr std::size_t kDescriptionPayload = 60;   // 68-byte packet
// Offsets into a payload string are packet offsets less the 8-byte head: packet offset 64 is index
// 56, the last word of the 60-byte payload.
constexpr std::size_t kDescriptionWord = 64 - 8;  // packet offset 64
constexpr std::size_t kReplayHead = 20;           // head, stamp, channel
constexpr std::size_t kMediaHeader = vek::media::kHeadSize;
constexpr double kDefaultRate = 25;
constexpr Millis kMaxLag{1000};

// The counts include the empty section 0 in front of the leading comma, so reading section 12
// takes 13 sections.
constexpr std::size_t kSearchRequestSections = 13;  // C701: 6 .. 12
constexpr std::size_t kReplayRequestSections = 14;  // C703: 6 .. 13

using vek::media::put_le32;
using vek::media::put_le64;

// Starts from an all-zero payload, so gaps between fields and the rest of the name field need no
// filling. Positions are written as packet offset minus head: the name at 24 lands at index 16.
std::string result_packet(const Recording& r) {
  std::string p(kResultPayload, '\0');
  const int fields[] = {r.start.year % 100, r.start.month,  r.start.day, r.start.hour,
                        r.start.minute,     r.start.second, r.type};
  for (std::size_t i = 0; i < 7; ++i) p[i] = static_cast<char>(fields[i]);
  auto* u = reinterpret_cast<unsigned char*>(&p[0]);
  put_le32(u + 16 - kMediaHeader, r.seconds);
  put_le32(u + 20 - kMediaHeader, r.bytes);
  // RecordCatalogue::add() does not check lengths, so a 300-byte name is cut to 247 here and the
  // 248th byte stays zero. Replacing equal lengths keeps the payload at 268 bytes.
  const std::size_t name = std::min(r.name.size(), kNameField - 1);  // with its terminator
  p.replace(24 - kMediaHeader, name, r.name, 0, name);
  put_le32(u + 272 - kMediaHeader, static_cast<std::uint32_t>(r.channel));
  return vek::media::packet(kTypeSearchData, p);
}

}  // namespace

// One search or replay link; see RecordLinks.h.
class RecordLink : public LinkBase {
 public:
  enum class Kind { Search, Replay };

  // Search: `search` holds every result and the end mark, written at once.
  RecordLink(Device& device, Kind kind, tcp::endpoint target, std::string registration,
             std::string search, std::uint64_t results, Recording recording)
      : LinkBase(device,
                 LinkKind{kind == Kind::Search ? "search link" : "replay link", &DeviceCounters::record_active,
                          &DeviceCounters::record_rejected,
                          kind == Kind::Replay ? &DeviceCounters::replay_server_closes : nullptr},
                 target, std::move(registration)),
        m_kind(kind),
        m_search(std::move(search)),
        m_results(results),
        m_recording(std::move(recording)) {}

 private:
  // The state test makes a repeated answer harmless: only the first one, while registering,
  // activates the link.
  void on_unit(unsigned type, const unsigned char*, std::size_t) override {
    // The answer starts the link; media heartbeats need no reply.
    if (type == kTypeLinkAnswer && m_state == State::Registering) activate();
  }

  // ---- sending ----

  void on_active() override {
    trace("registered");
    if (m_kind == Kind::Replay) {
      const double rate = media().frameRate;
      const double clipRate = media().clip->frame_rate();
      // The nominal rate is the configured one if positive, else the clip's, else 25. With no
      // configured rate and a clip at 30 frames per second, the stamp step is 33333 microseconds.
      const double nominal = rate > 0 ? rate : (clipRate > 0 ? clipRate : kDefaultRate);
      m_stampStep = std::llround(1e6 / nominal);
      m_stampBase = m_recording.start.seconds() * 1000000;
      // A negative configured rate means pacing at the nominal rate, so 25 gives 40 ms between
      // frames. Zero switches pacing off, yet the stamps still advance by the nominal step.
      const double pace = rate < 0 ? nominal : rate;  // 0: as fast as possible
      m_interval = pace > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / pace))
                            : Clock::duration::zero();
      m_nominal = nominal;
    }
  }

  // With MediaFault::NoFrames no branch applies: the replay link is registered and active, but
  // neither description nor frames are written.
  void send_first() override {
    if (m_kind == Kind::Search) {
      write_search();
    } else if (media().fault == MediaFault::CloseEarly) {
      close();
    } else if (media().fault != MediaFault::NoFrames) {
      write_description();
    }
  }

  void write_search() {
    m_writing = true;
    // buffer() only refers to m_search, so the captured link keeps the bytes alive until the write
    // completes. The results are counted once, after the whole block went out.
    boost::asio::async_write(m_socket, boost::asio::buffer(m_search),
                             [self = shared_as<RecordLink>(), dev = m_device.shared_from_this()](
                                 const boost::system::error_code& ec, std::size_t) {
                               if (!self->written(ec)) return;
                               // The results are out; the server closes the search.
                               DeviceCounters::bump(self->counters().search_results, self->m_results);
                               self->trace("results sent: " + std::to_string(self->m_results));
                             });
  }

  void write_description() {
    const MediaClip& clip = *media().clip;
    std::string p(kDescriptionPayload, '\0');
    auto* u = reinterpret_cast<unsigned char*>(&p[0]);
    p.replace(0, 4, "H264");
    put_le32(u + 4, static_cast<std::uint32_t>(std::llround(m_nominal * 1000)));
    put_le32(u + 8, static_cast<std::uint32_t>(clip.size()));
    put_le32(u + 12, static_cast<std::uint32_t>(clip.total_bytes()));
    put_le32(u + 16, static_cast<std::uint32_t>(m_recording.channel));
    put_le32(u + kDescriptionWord, 4);
    // Kept in a member because the asynchronous write still reads it after this function has
    // returned.
    m_description = vek::media::packet(kTypeDescription, p);
    m_writing = true;
    boost::asio::async_write(m_socket, boost::asio::buffer(m_description),
                             [self = shared_as<RecordLink>(), dev = m_device.shared_from_this()](
                                 const boost::system::error_code& ec, std::size_t) {
                               if (!self->written(ec)) return;
                               // The schedule starts when the description is out: frame 0 goes at
                               // once, frame 1 is due one interval later.
                               self->m_due = Clock::now();
                               self->write_frame();
                             });
  }

  // Sends frame m_sent. The caller must make sure that no write is pending, since m_header is
  // overwritten, and that m_sent is below the clip's size.
  void write_frame() {
    const MediaClip& clip = *media().clip;
    const std::size_t size = clip.frame_size(m_sent);
    // The length leaves out the 8-byte head but counts stamp and channel: a 1000-byte access unit
    // gives 1012.
    vek::media::write_head(m_header.data(), kTypeReplayDc,
                           static_cast<std::uint32_t>(kReplayHead - kMediaHeader + size));
    // Computed from the frame number, not the clock, so late sending does not shift the stamps. At
    // a step of 40000, frame 50 is stamped 2000000 microseconds after the recording's start.
    put_le64(m_header.data() + 8,
             static_cast<std::uint64_t>(m_stampBase + m_stampStep * static_cast<long long>(m_sent)));
    put_le32(m_header.data() + 16, static_cast<std::uint32_t>(m_recording.channel));
    // One write gathers both buffers, so head and access unit follow each other on the stream
    // without copying the frame.
    const std::array<boost::asio::const_buffer, 2> buffers = {
        boost::asio::buffer(m_header.data(), m_header.size()), boost::asio::buffer(clip.frame_data(m_sent), size)};
    m_writing = true;
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_as<RecordLink>(), dev = m_device.shared_from_this(), size](
                                 const boost::system::error_code& ec, std::size_t) {
                               self->on_frame_written(ec, size);
                             });
  }

  // Counts the frame only once it is written, which makes m_sent the index of the next one, then
  // ends the replay, writes on or waits.
  void on_frame_written(const boost::system::error_code& ec, std::size_t size) {
    if (!written(ec)) return;
    ++m_sent;
    DeviceCounters::bump(counters().replay_frames);
    DeviceCounters::bump(counters().replay_bytes, size);
    if (m_sent >= media().clip->size()) {
      DeviceCounters::bump(counters().replays_completed);
      close();  // one pass; the server sees the link's end
      return;
    }
    // Unpaced: the next write starts straight from this completion. Asio does not run a completion
    // inside the call that starts the write, so the stack does not grow.
    if (m_interval == Clock::duration::zero()) {
      write_frame();
      return;
    }
    // Advancing from the last due time, not from now, keeps delays from adding up. At 40 ms, if
    // frame 0 completes 100 ms late, frames 1 and 2 (due at 40 and 80) go at once and frame 3
    // waits for 120.
    m_due += m_interval;
    const auto now = Clock::now();
    // More than a second behind, the schedule restarts at now instead of sending a long burst to
    // catch up. No frame is skipped.
    if (m_due + kMaxLag < now) m_due = now;
    if (m_due <= now) {
      write_frame();
      return;
    }
    m_timer.expires_at(m_due);
    m_timer.async_wait([self = shared_as<RecordLink>(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      // A wait that had already expired when the link closed can still arrive without an error, so
      // closed() is tested too. The m_writing test keeps two writes from overlapping.
      if (error || self->closed() || self->m_writing) return;
      self->write_frame();
    });
  }

  const Kind m_kind;
  // Empty for a replay. Const, because the pending write reads it in place.
  const std::string m_search;
  const std::uint64_t m_results;
  // A copy, so the link does not depend on the catalogue entry; default-constructed for a search.
  const Recording m_recording;
  std::string m_description;
  std::array<unsigned char, kReplayHead> m_header{};
  std::size_t m_sent = 0;  // replay frames written
  double m_nominal = kDefaultRate;
  long long m_stampBase = 0;
  long long m_stampStep = 0;
  Clock::duration m_interval{};
  Clock::time_point m_due;
};

// ---- RecordLinks ----------------------------------------------------------------

RecordLinks::RecordLinks(Device& device) : m_device(device) {}

// Pending completions can keep links alive beyond the list, so they are closed explicitly and not
// just released.
RecordLinks::~RecordLinks() { close_all(); }

// Runs at the start of each request. Closed links stay listed until then, which is why active()
// has to skip them.
void RecordLinks::prune() {
  m_links.erase(std::remove_if(m_links.begin(), m_links.end(),
                               [](const std::shared_ptr<RecordLink>& l) { return l->closed(); }),
                m_links.end());
}

void RecordLinks::refused() { DeviceCounters::bump(m_device.loop_counters().record_refused); }

int RecordLinks::active() const {
  int n = 0;
  for (const auto& l : m_links)
    if (!l->closed()) ++n;
  return n;
}

void RecordLinks::close_all() {
  for (auto& l : m_links) l->close();
  m_links.clear();
}

void RecordLinks::on_search_request(const ServerUnit& unit) {
  // ",<seq>,C701,<id>,,<time>,<session id>,<begin>,<end>,<file type>,
  //  <channel>,<media address>,<media port>,"
  prune();
  int fileType = 0;
  int channel = 0;
  tcp::endpoint target;
  // A unit that cannot be read is noted as malformed; a readable one that cannot be served is
  // counted as refused below.
  if (unit.media || unit.count() < kSearchRequestSections || !parse_int(unit.text(9), fileType) ||
      !parse_int(unit.text(10), channel)) {
    m_device.note_malformed();
    return;
  }
  // Searches and replays share the limit: with maxLinks 2, one open search and one open replay
  // leave no room for another.
  if (!parse_endpoint(unit.text(11), unit.text(12), target) ||
      active() >= m_device.config().media.maxLinks) {
    refused();
    return;
  }
  std::string results;
  std::uint64_t count = 0;
  CivilTime begin, end;
  const RecordCatalogue* catalogue = m_device.config().media.recordings.get();
  // Without a catalogue the request is still accepted, and the server gets the end mark alone.
  if (catalogue != nullptr && CivilTime::parse(unit.text(7), begin) && CivilTime::parse(unit.text(8), end)) {
    for (const Recording* r : catalogue->matching(channel, begin, end, fileType)) {
      results += result_packet(*r);
      ++count;
    }
  }
  // The end mark has the type and size of a result and differs only by its zero payload. Two
  // matches make 3 packets, 828 bytes, with a count of 2.
  results += vek::media::packet(kTypeSearchData, std::string(kResultPayload, '\0'));
  DeviceCounters::bump(m_device.loop_counters().search_requests);
  auto link = std::make_shared<RecordLink>(
      m_device, RecordLink::Kind::Search, target,
      DevicePacketBuilder::link_registration(m_device.next_sequence(), m_device.id(), kSearchRegistration,
                                             unit.text(6), "", "", ""),
      std::move(results), count, Recording());
  // Listed before it starts, so active() and close_all() already see it.
  m_links.push_back(link);
  link->start();
}

void RecordLinks::on_replay_request(const ServerUnit& unit) {
  // ",<seq>,C703,<id>,,<time>,<session id>,<file name>,<channel>,<p2 x 1000>,
  //  <p3 x 1000>,<p1>,<media address>,<media port>"
  prune();
  tcp::endpoint target;
  if (unit.media || unit.count() < kReplayRequestSections) {
    m_device.note_malformed();
    return;
  }
  const MediaConfig& media = m_device.config().media;
  // The name alone selects the recording. Sections 8 to 11 are not read; the packets carry the
  // recording's own channel.
  const Recording* recording = media.recordings ? media.recordings->find(unit.text(7)) : nullptr;
  if (recording == nullptr || !media.clip || media.clip->empty() ||
      !parse_endpoint(unit.text(12), unit.text(13), target) || active() >= media.maxLinks) {
    if (m_device.config().trace) m_device.config().trace(m_device.id(), "replay refused: " + unit.text(7));
    refused();
    return;
  }
  DeviceCounters::bump(m_device.loop_counters().replay_requests);
  // The request is already counted here, but no sequence number is used up and no link is listed.
  if (media.fault == MediaFault::NoLink) return;  // taken, never acted on
  auto link = std::make_shared<RecordLink>(
      m_device, RecordLink::Kind::Replay, target,
      DevicePacketBuilder::link_registration(m_device.next_sequence(), m_device.id(), kReplayRegistration,
                                             unit.text(6), "", "", ""),
      std::string(), 0, *recording);
  m_links.push_back(link);
  link->start();
}

// ---- Command handlers ------------------------------------------------------------

namespace {

void on_search_c701(Device& device, const ServerUnit& unit) { device.records().on_search_request(unit); }
void on_replay_c703(Device& device, const ServerUnit& unit) { device.records().on_replay_request(unit); }

}  // namespace

void add_record_handlers(CommandTable& table) {
  table.add(701, &on_search_c701);
  table.add(703, &on_replay_c703);
}

}  // namespace sim
}  // namespace vek
