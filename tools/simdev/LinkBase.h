#pragma once
// vek::sim::LinkBase: the life cycle every media link of a simulated device
// shares (live video and capture, search and replay, talk, download).
//
// start() connects to the address the server named, from the device's
// source address when it has one, and allows the server the answer timeout
// (MediaConfig::answerTimeout) to answer the registration. Once connected
// the link writes its registration and reads what the server sends: media
// units ("@@", 16-bit type, 32-bit length, the payload), handed to on_unit()
// one by one; bytes that are no such unit end the link. The kind says which
// unit is the answer (on_unit() calls activate()) and what it sends then
// (on_active(), send_first()).
//
// A link ends in one of three ways, counted and traced:
// - by the device (close()): it ends its side first, so the server sees
//   every byte written and then the end, and waits, reading, for the
//   server's end (at most the answer timeout): closing at once could reset
//   the link if a byte of the server's were unread, and a reset discards
//   what the server has not read yet;
// - by the server, while active: counted as a server close;
// - rejected: no socket, no connection, no answer in time, or the server's
//   end before the answer.
//
// Faults (media links only, see MediaLinks.h): a frozen link neither reads
// nor writes nor ends by itself; a link with reading stopped reads nothing.
//
// Ownership: a kind's list holds its links; every pending completion holds
// the link and the device (shared_as() and Device::shared_from_this()), so
// neither goes while a completion can still reach it.
// Thread safety: everything on the device's loop thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "DeviceCounters.h"

namespace vek {
namespace sim {

class Device;
struct MediaConfig;

// A decimal number of at most 9 digits, optionally negative.
bool parse_int(const std::string& s, int& out);
// An IP address and a port (1 .. 65535), as a request's sections give them.
bool parse_endpoint(const std::string& ip, const std::string& port, boost::asio::ip::tcp::endpoint& out);

// What the life cycle needs to know of a kind of link.
struct LinkKind {
  std::string name;  // starts the trace lines: "talk link", "media link 0/1"
  std::atomic<std::uint32_t> DeviceCounters::*active;  // links open now
  DeviceCounters::Counter DeviceCounters::*rejected;
  DeviceCounters::Counter DeviceCounters::*serverCloses;  // nullptr: not counted
  bool sendBuffer = false;      // MediaConfig::sendBuffer sizes the socket's buffer
  bool resetIsClose = false;    // a reset reads as the server's close, not as a failure
  bool traceClosing = true;     // close() traces "closed by the device"
};

class LinkBase : public std::enable_shared_from_this<LinkBase> {
 public:
  LinkBase(Device& device, LinkKind kind, boost::asio::ip::tcp::endpoint target, std::string registration);
  virtual ~LinkBase() = default;
  LinkBase(const LinkBase&) = delete;
  LinkBase& operator=(const LinkBase&) = delete;

  // Closing or closed: serves nothing more, writes nothing more.
  bool closed() const { return m_state == State::Closing || m_state == State::Closed; }

  void start();
  // By the device: a close or stop request, a replacing request, the end
  // of what it had to send, a drop or a stop.
  void close();

 protected:
  enum class State { Connecting, Registering, Active, Closing, Closed };
  enum class Ending { ByDevice, ByServer, Rejected };

  template <class Link>
  std::shared_ptr<Link> shared_as() {
    return std::static_pointer_cast<Link>(shared_from_this());
  }
  DeviceCounters& counters();
  const MediaConfig& media() const;
  void trace(const std::string& why) const;

  // The answer came: the link is active, sends from now on.
  void activate();
  // A write completed: false when the link is closed, frozen, or the write
  // failed (the link is ended then).
  bool written(const boost::system::error_code& ec);
  void end(Ending how, const char* why);

  // ---- the kind's business ----

  // One unit from the server; the payload is `len` bytes.
  virtual void on_unit(unsigned type, const unsigned char* payload, std::size_t len) = 0;
  // In activate(), before sending starts.
  virtual void on_active() = 0;
  // The first write once active and the registration is out.
  virtual void send_first() = 0;
  // The registration's `n` bytes are out.
  virtual void on_registration_written(std::size_t) {}
  // In end(), before the ending is counted: `how` as end() was told.
  virtual void on_end(Ending) {}
  // The trace line of an end by the server while active.
  virtual std::string server_close_trace(const char* why) const { return why; }
  // The socket is closed; before the link stops counting as open.
  virtual void on_finish() {}

  Device& m_device;  // valid: the device owns the link or a completion holds both
  boost::asio::ip::tcp::socket m_socket;
  boost::asio::steady_timer m_timer;  // answer timeout, then the kind's (pace), then the close
  State m_state = State::Connecting;
  bool m_writing = false;
  // Faults (media links): see MediaLinks.h.
  bool m_frozen = false;
  bool m_noRead = false;

 private:
  void on_connected();
  void wait_read();
  void on_readable();
  // False when the server's bytes are no media units (the link is ended)
  // or a unit ended the link.
  bool cut_units();
  void finish();

  const LinkKind m_kind;
  const boost::asio::ip::tcp::endpoint m_target;
  const std::string m_registration;
  std::string m_rx;  // server bytes not yet cut
};

}  // namespace sim
}  // namespace vek
