/*
 * Takes a firmware image over a link of its own and reports whether its size matched the
 * announcement. UpgradeLinks checks the request, replaces the former link and starts an
 * UpgradeLink, which becomes active on the server's answer. The link then hashes, counts and
 * optionally stores each piece until an empty one ends the image, sends one result and closes on
 * the end of session. Devices picked by fault_of() break off about halfway, either with an error
 * result or by a stall that a timer ends.
 */
#include "UpgradeLinks.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "CommandTable.h"
#include "Device.h"
#include "DevicePacketBuilder.h"
#include "LinkBase.h"
#include "MediaLinks.h"
#include "Sha256.h"
#include "codec/media_packet.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;

namespace {

constexpr unsigned kTypeAnswer = 0x6000;
constexpr unsigned kTypeData = 0x6102;
constexpr unsigned kTypeResult = 0x6501;
constexpr unsigned kTypeEndOfSession = 0x6105;
constexpr std::size_t kRequestSections = 14;  // C152: 6 .. 13
constexpr std::uint32_t kFaultError = 0x0e;
constexpr int kReceiveBuffer = 512 * 1024;

bool parse_size(const std::string& s, long long& out) {
  // Ten digits at most keep the sum far inside a long long; signs, spaces and an empty text are
  // turned down.
  if (s.empty() || s.size() > 10) return false;
  long long v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The device id as a file name: letters, digits, '-' and '_' kept.
std::string file_stem(const std::string& id) {
  std::string out;
  for (const char c : id)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? std::string("device") : out;
}

}  // namespace

int UpgradeLinks::fault_of(int index, double share) {
  if (share <= 0 || index < 0) return 0;
  // Device i is among the first round(n * share) of every n when the count
  // of faulty ones up to it steps up: the share spreads over the fleet.
  const long long before = static_cast<long long>(std::floor(index * share));
  // With a share of 0.25, index 3 steps from floor(0.75) = 0 to floor(1.0) = 1 and fails, index 7
  // steps from 1 to 2 and stalls, and the indexes between them succeed. The parity of the count
  // alternates the two faults.
  const long long upto = static_cast<long long>(std::floor((index + 1) * share));
  if (upto == before) return 0;
  return upto % 2 == 1 ? 1 : 2;
}

// One upgrade; see UpgradeLinks.h.
class UpgradeLink : public LinkBase {
 public:
  UpgradeLink(Device& device, tcp::endpoint target, std::string registration, long long size, int fault)
      : LinkBase(device, link_kind(), target, std::move(registration)), m_size(size), m_fault(fault) {}

 private:
  static LinkKind link_kind() {
    LinkKind k{"upgrade link", &DeviceCounters::upgrade_active, &DeviceCounters::upgrade_rejected,
               &DeviceCounters::upgrade_server_closes};
    k.traceClosing = false;
    return k;
  }

  void on_active() override {
    DeviceCounters::bump(counters().upgrade_links);
    trace("registered, " + std::to_string(m_size) + " bytes announced");
    // A recorder's buffer, not an autotuned one: a fleet taking images at
    // once would otherwise hold gigabytes in the kernel.
    boost::system::error_code ec;
    // An error is ignored here: the link works on with the buffer it has.
    m_socket.set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
    const std::string& dir = m_device.config().media.upgradeDir;
    if (!dir.empty()) {
      m_path = dir + "/" + file_stem(m_device.id()) + ".bin";
      // If the file cannot be opened the upgrade still runs; the image is then only hashed and
      // counted.
      m_file.open(m_path + ".part", std::ios::binary | std::ios::trunc);
    }
  }
  void send_first() override {}  // the server sends first

  std::string server_close_trace(const char* why) const override {
    return std::string(why) + " after " + std::to_string(m_received) + " of " + std::to_string(m_size) + " bytes";
  }

  void on_unit(unsigned type, const unsigned char* payload, std::size_t len) override {
    if (m_state == State::Registering) {
      if (type == kTypeAnswer) activate();
      return;
    }
    if (m_state != State::Active) return;
    // Before the result is out, an end of session is not acted on here.
    if (type == kTypeEndOfSession && m_resultSent) {
      close();
      return;
    }
    // Data after the result or during a stall is dropped. The first 8 bytes of the payload hold a
    // zero and the piece size, so a shorter one cannot be read.
    if (type != kTypeData || m_resultSent || m_noRead || len < 8) return;
    const std::uint32_t piece = vek::media::get_le32(payload + 4);
    if (piece == 0) {
      finish_image();
      return;
    }
    if (piece > len - 8) return;  // a piece larger than its packet: not the server's
    m_sha.update(payload + 8, piece);
    if (m_file.is_open()) m_file.write(reinterpret_cast<const char*>(payload + 8), piece);
    m_received += piece;
    DeviceCounters::bump(counters().upgrade_bytes, piece);
    // Checked after the piece is counted: with 1000 bytes announced, the fault comes with the
    // piece that brings the total to 500 or more.
    if (m_fault != 0 && m_received * 2 >= m_size) misbehave();
  }

  void on_end(Ending) override {
    // finish_image() closes the file itself, so one still open here belongs to an image that broke
    // off, and its partial file goes.
    if (!m_file.is_open()) return;
    m_file.close();
    std::remove((m_path + ".part").c_str());
  }

  void misbehave() {
    DeviceCounters::bump(counters().upgrades_faulted);
    if (m_fault == 1) {
      trace("fails on purpose after " + std::to_string(m_received) + " bytes");
      send_result(0, kFaultError);
      // Setting this after starting the write is early enough, as the completion that reads it
      // cannot run inside the call that starts it.
      m_closeAfterResult = true;
      return;
    }
    trace("stalls on purpose after " + std::to_string(m_received) + " bytes");
    // Cleared so that the fault is counted and its timer set only once.
    m_fault = 0;
    m_noRead = true;
    m_timer.expires_after(m_device.config().media.upgradeStall);
    m_timer.async_wait([self = shared_as<UpgradeLink>(), dev = m_device.shared_from_this()](
                           const boost::system::error_code& error) {
      if (error || self->closed()) return;
      self->close();
    });
  }

  void finish_image() {
    const bool whole = m_received == m_size;
    const std::string sha = m_sha.hex();
    trace("image of " + std::to_string(m_received) + " bytes (" + std::to_string(m_size) + " announced), sha256 " + sha);
    if (m_file.is_open()) {
      // Only a whole image of the announced size takes the device's name.
      m_file.close();
      // The stream keeps the failure of any earlier write, so a file cut short, by a full disk for
      // example, is not renamed even if every byte arrived.
      const bool kept = whole && !m_file.fail() && std::rename((m_path + ".part").c_str(), m_path.c_str()) == 0;
      if (!kept) std::remove((m_path + ".part").c_str());
    }
    DeviceCounters::bump(whole ? counters().upgrades_ok : counters().upgrades_bad);
    // The pair is result 1 with error 0 for a matching size, and result 0 with error 1 otherwise.
    // The hash is traced but does not decide.
    send_result(whole ? 1 : 0, whole ? 0 : 1);
  }

  void send_result(std::uint32_t result, std::uint32_t error) {
    // Set before the write completes, so pieces arriving meanwhile cannot cause a second result.
    m_resultSent = true;
    // An 8-byte head and two 16-bit values fill the 12 bytes of m_out, a member because the write
    // reads it after this method returns.
    vek::media::write_head(m_out, kTypeResult, 4);
    vek::media::put_le16(m_out + 8, result);
    vek::media::put_le16(m_out + 10, error);
    m_writing = true;
    boost::asio::async_write(m_socket, boost::asio::buffer(m_out),
                             [self = shared_as<UpgradeLink>(), dev = m_device.shared_from_this()](
                                 const boost::system::error_code& ec, std::size_t) {
                               if (!self->written(ec)) return;
                               if (self->m_closeAfterResult) self->close();
                             });
  }

  const long long m_size;
  int m_fault;
  long long m_received = 0;
  Sha256 m_sha;
  std::string m_path;    // the image's file in the upgrade directory; empty: none
  std::ofstream m_file;  // its ".part" while the image comes
  unsigned char m_out[12] = {};
  bool m_resultSent = false;
  bool m_closeAfterResult = false;
};

// ---- UpgradeLinks ------------------------------------------------------------------

UpgradeLinks::UpgradeLinks(Device& device) : m_device(device) {}

UpgradeLinks::~UpgradeLinks() { close_all(); }

void UpgradeLinks::close_all() {
  if (m_link) m_link->close();
  m_link.reset();
}

void UpgradeLinks::on_request(const ServerUnit& unit) {
  DeviceCounters& c = m_device.loop_counters();
  if (unit.media || unit.count() < kRequestSections) {
    m_device.note_malformed();
    return;
  }
  long long size = 0;
  tcp::endpoint target;
  if (!parse_size(unit.text(7), size) || !parse_endpoint(unit.text(9), unit.text(10), target)) {
    DeviceCounters::bump(c.upgrade_refused);
    return;
  }
  // Only after the checks, so a refused request does not break off an upgrade in progress.
  close_all();
  DeviceCounters::bump(c.upgrade_requests);
  const MediaConfig& media = m_device.config().media;
  m_link = std::make_shared<UpgradeLink>(
      m_device, target,
      DevicePacketBuilder::link_registration(m_device.next_sequence(), m_device.id(), 106, unit.text(6),
                                             std::to_string(size), unit.text(11), ""),
      size, fault_of(m_device.index(), media.upgradeFail));
  m_link->start();
}

namespace {

void on_upgrade_c152(Device& device, const ServerUnit& unit) { device.upgrades().on_request(unit); }

}  // namespace

void CommandTable::add_upgrades(CommandTable& table) { table.add(152, &on_upgrade_c152); }

}  // namespace sim
}  // namespace vek
