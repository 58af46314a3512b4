/*
 * Answers download requests by opening one outgoing connection per accepted request and sending
 * generated file bytes or the stored picture over it. on_request() checks the fields, closes a
 * link the request replaces, applies the link limit and starts a DownloadLink. Once the
 * registration answer arrives, the link alternates between write_piece() and on_piece_written(),
 * with at most one write pending and an optional timer wait between pieces. m_offset is the shared
 * progress mark: it moves after a completed write, and reaching m_size closes the link.
 */
#include "DownloadLinks.h"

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
#include "LinkBase.h"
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
// Largest piece size a request may ask for; a configured downloadChunk is not held to it.
constexpr std::size_t kMaxChunk = 1 << 20;
constexpr auto kMaxLag = std::chrono::seconds(1);

using vek::media::put_le32;

// A decimal number of at most 12 digits, not negative.
bool parse_uint(const std::string& s, long long& out) {
  // Twelve digits stay below 10^12, so v cannot overflow. out is written only on success.
  if (s.empty() || s.size() > 12) return false;
  long long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// One file or snapshot download; see DownloadLinks.h.
class DownloadLink : public LinkBase {
 public:
  // The base is initialised before the members, so link_kind() reads name before it is moved into
  // m_name.
  DownloadLink(Device& device, tcp::endpoint target, std::string registration, std::string name,
               bool snapshot, std::uint64_t size, std::size_t chunk)
      : LinkBase(device, link_kind(name, snapshot), target, std::move(registration)),
        m_name(std::move(name)),
        m_snapshot(snapshot),
        m_size(size),
        m_chunk(chunk),
        m_file(m_name) {}

  // A snapshot request matches a snapshot link under any name, a file request only a file link of
  // the same name.
  bool serves(const std::string& name, bool snapshot) const {
    return snapshot ? m_snapshot : (!m_snapshot && m_name == name);
  }

 private:
  static LinkKind link_kind(const std::string& name, bool snapshot) {
    LinkKind k{std::string(snapshot ? "snapshot" : "download") + " link " + name, &DeviceCounters::download_active,
               &DeviceCounters::download_rejected, &DeviceCounters::download_server_closes};
    k.sendBuffer = true;
    k.traceClosing = false;
    return k;
  }

  // The state check makes a repeated answer harmless to a running transfer: it cannot activate the
  // link twice.
  void on_unit(unsigned type, const unsigned char*, std::size_t) override {
    if (type == kTypeAnswer && m_state == State::Registering) activate();
  }

  void on_active() override {
    DeviceCounters::bump(counters().download_links);
    trace("registered, " + std::to_string(m_size) + " bytes to send");
    // Pacing counts from here, so time spent connecting and registering earns no extra bytes.
    m_begin = Clock::now();
  }

  void send_first() override { write_piece(); }

  std::string server_close_trace(const char* why) const override {
    return std::string(why) + " after " + std::to_string(m_offset) + " of " + std::to_string(m_size) + " bytes";
  }

  // Sends the piece at m_offset, or finishes when none is left. A file of size 0 takes the
  // finishing branch at once, without a data packet.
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
      // Points into the stored picture, with no copy through m_piece.
      data = reinterpret_cast<const unsigned char*>(media().picture->data()) + m_offset;
    } else {
      // Grows once, to the full piece size; later pieces are no larger and reuse the storage.
      if (m_piece.size() < n) m_piece.resize(m_chunk);
      m_file.fill(m_offset, m_piece.data(), n);
      data = m_piece.data();
    }
    // The declared length covers the offset and size fields too: a piece of 10240 bytes declares
    // 10248.
    vek::media::write_head(m_header.data(), kTypeFileData, static_cast<std::uint32_t>(8 + n));
    put_le32(&m_header[8], static_cast<std::uint32_t>(m_offset));
    put_le32(&m_header[12], static_cast<std::uint32_t>(m_size));
    const std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(m_header),
                                                              boost::asio::buffer(data, n)};
    // Tells the timer handler that a write is pending. Header and piece are members because
    // async_write needs their bytes unchanged until it completes.
    m_writing = true;
    boost::asio::async_write(m_socket, buffers,
                             [self = shared_as<DownloadLink>(), dev = m_device.shared_from_this(), n](
                                 const boost::system::error_code& ec, std::size_t) {
                               // Passes the piece length n, since the byte count from async_write
                               // includes the 16 header bytes.
                               self->on_piece_written(ec, n);
                             });
  }

  void on_piece_written(const boost::system::error_code& ec, std::size_t n) {
    if (!written(ec)) return;
    m_offset += n;
    DeviceCounters::bump(counters().download_bytes, n);
    const double rate = media().downloadRate;
    // Without a rate the next piece follows at once. After the last byte write_piece() is called
    // without a pacing delay, to close the link.
    if (rate <= 0 || m_offset >= m_size) {
      write_piece();
      return;
    }
    // Paced: piece k is due when the bytes before it have had their time.
    auto due = m_begin + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(m_offset) / rate));
    // At 20480 bytes per second, the piece at offset 10240 is due 0.5 s after m_begin.
    const auto now = Clock::now();
    if (due + kMaxLag < now) {
      // If the piece is 3 s late, m_begin moves 2 s, leaving the schedule the permitted 1 s
      // behind.
      m_begin += now - (due + kMaxLag);  // fell far behind: no burst to catch up
      due = now;
    }
    if (due <= now) {
      write_piece();
      return;
    }
    m_timer.expires_at(due);
    m_timer.async_wait([self = shared_as<DownloadLink>(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      // A handler already queued when the link closes can arrive without an error, hence the check
      // of closed().
      if (error || self->closed() || self->m_writing) return;
      self->write_piece();
    });
  }

  const std::string m_name;
  const bool m_snapshot;
  const std::uint64_t m_size;
  const std::size_t m_chunk;
  // Must stay declared after m_name, from which it is built: members are initialised in
  // declaration order.
  const DownloadFile m_file;
  std::array<unsigned char, 16> m_header{};
  std::vector<unsigned char> m_piece;
  std::uint64_t m_offset = 0;  // file bytes written
  // Origin of the pacing schedule, moved forward when the link lags too far.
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

// Dropping the pointers does not end links at once: a pending completion keeps its link alive
// until it has run.
void DownloadLinks::close_all() {
  for (auto& l : m_links) l->close();
  m_links.clear();
}

void DownloadLinks::on_request(const ServerUnit& unit) {
  prune();
  DeviceCounters& c = m_device.loop_counters();
  // Field 12 is read below, so at least 13 sections are needed.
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
  // Runs before the limit check, so a replaced link that is closed by then no longer takes up a
  // place. The old link is closed even if the new request is then refused.
  for (auto& l : m_links)
    if (l->serves(name, snapshot)) l->close();
  prune();
  if (active() + m_device.media().active() >= media.maxLinks) {
    DeviceCounters::bump(c.download_refused);
    return;
  }
  const std::uint64_t size = snapshot ? media.picture->size() : media.fileSize;
  std::size_t chunk = media.downloadChunk;
  // With no configured size, field 9 decides: 8192 gives pieces of 8192 bytes, while 0 or 2000000
  // falls back to 10240. The result is above 0, without which m_offset would not advance.
  if (chunk == 0) chunk = kind > 0 && static_cast<std::size_t>(kind) <= kMaxChunk ? static_cast<std::size_t>(kind) : 10240;
  DeviceCounters::bump(c.download_requests);
  auto link = std::make_shared<DownloadLink>(
      m_device, target,
      DevicePacketBuilder::link_registration(m_device.next_sequence(), m_device.id(), 103, unit.text(6),
                                             std::to_string(size), name, ""),
      name, snapshot, size, chunk);
  // Listed before it starts, so active() and close_all() can see it from then on.
  m_links.push_back(link);
  link->start();
}

namespace {

void on_download_c702(Device& device, const ServerUnit& unit) { device.downloads().on_request(unit); }

}  // namespace

// Defined here so that the handler can stay local to this source.
void CommandTable::add_downloads(CommandTable& table) { table.add(702, &on_download_c702); }

}  // namespace sim
}  // namespace vek
