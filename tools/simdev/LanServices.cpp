/*
 * Runs one background thread that answers UDP searches, counts PTZ datagrams and plays a media
 * clip to servers that connect over TCP. LanServices::start binds the configured ports, queues the
 * first asynchronous operations and starts the thread last. From then on the sockets and links
 * belong to that thread, until stop posts their closing to it and joins. An accepted connection
 * becomes a DirectLink, which its own pending handlers keep alive. Received bytes pass through a
 * ServerUnitCutter, and the units it yields decide what is answered. The counters are atomic
 * because counts() reads them from outside the thread.
 */
#include "LanServices.h"

#include <array>
#include <chrono>
#include <deque>
#include <list>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "DevicePacketBuilder.h"
#include "MediaClip.h"
#include "ServerUnitCutter.h"
#include "codec/media_packet.h"
#include "codec/str_format.h"

namespace vek {
namespace sim {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAnswerSections = 47;
constexpr unsigned kFrameType = 0x6012;
constexpr unsigned kHeartType = 0x6005;
constexpr std::size_t kQueuedFrames = 4;  // written ahead of the socket at most
constexpr double kDefaultRate = 25;

// Builds a media unit in one buffer: head, stamp at offset 8, then the payload. The length field
// covers the 8 stamp bytes as well as the payload, so a frame of 100 bytes is announced as 108.
std::string media_unit(unsigned type, std::uint64_t stamp, const char* data, std::size_t n) {
  std::string unit(vek::media::kStampedHeadSize + n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(&unit[0]);
  vek::media::write_head(p, type, static_cast<std::uint32_t>(8 + n));
  vek::media::put_le64(p + 8, stamp);
  // Overwrites n bytes with n bytes, so the size stays the same. The test keeps the null pointer
  // of a heartbeat, which has no payload, out of replace().
  if (n > 0) unit.replace(vek::media::kStampedHeadSize, n, data, n);
  return unit;
}

struct Counters {
  std::atomic<std::uint64_t> searches{0}, answers{0}, answerDatagrams{0}, ptz{0}, directLinks{0},
      directRequests{0}, directFrames{0}, directHeartbeats{0};
};

}  // namespace

// The casts make the arguments match %llu on platforms where a 64-bit counter is a plain unsigned
// long.
std::string LanCounts::json() const {
  return vek::str_format(
      "{\"searches\":%llu,\"answers\":%llu,\"answer_datagrams\":%llu,\"ptz\":%llu,"
      "\"direct_links\":%llu,\"direct_requests\":%llu,\"direct_frames\":%llu,"
      "\"direct_heartbeats\":%llu}",
      static_cast<unsigned long long>(searches), static_cast<unsigned long long>(answers),
      static_cast<unsigned long long>(answerDatagrams), static_cast<unsigned long long>(ptz),
      static_cast<unsigned long long>(directLinks), static_cast<unsigned long long>(directRequests),
      static_cast<unsigned long long>(directFrames), static_cast<unsigned long long>(directHeartbeats));
}

// Sections are addressed by their index in the whole packet, and the vector starts at index 6. It
// has 47 - 6 = 41 entries, so index 11 lands in slot 5 and index 46 in slot 40, the last. put()
// does not check the range; an index outside 6 to 46 would write out of bounds. Sections not set
// stay empty strings.
std::string LanServices::search_answer(int seq, const std::string& id, const LanConfig& config) {
  std::vector<std::string> sections(kAnswerSections - 6);
  auto put = [&](int index, const std::string& v) { sections[static_cast<std::size_t>(index - 6)] = v; };
  put(11, config.deviceAddress);
  put(29, config.version);
  put(34, std::to_string(config.channels));
  put(46, "http://" + config.deviceAddress + "/config/" + id);
  return DevicePacketBuilder::packet(seq, id, 720, sections);
}

// One direct-mode device: a connection the server made.
class DirectLink : public std::enable_shared_from_this<DirectLink> {
 public:
  // Keeps references to the config and the counters, so both must outlive the link.
  DirectLink(tcp::socket socket, const LanConfig& config, Counters& counters)
      : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_config(config), m_counters(counters) {
    if (config.clip) {
      // A negative frameRate means the clip's own rate, or 25 if the clip reports none. Zero is
      // kept and turns pacing off, so frames go out as fast as the socket takes them.
      m_rate = config.frameRate < 0 ? (config.clip->frame_rate() > 0 ? config.clip->frame_rate() : kDefaultRate)
                                    : config.frameRate;
    }
  }
  // Has to be called on an object already held by a shared_ptr, because read() uses
  // shared_from_this(). The constructor could not start the read itself.
  void start() { read(); }
  // Can be called repeatedly. Closing makes the pending operations finish with an error; their
  // handlers then drop the shared pointers that keep the link alive. m_closed stops handlers that
  // were already queued with success.
  void close() {
    boost::system::error_code ignored;
    m_timer.cancel();
    m_socket.close(ignored);
    m_closed = true;
  }

 private:
  void read() {
    auto self = shared_from_this();
    m_socket.async_read_some(boost::asio::buffer(m_rx), [self](const boost::system::error_code& ec, std::size_t n) {
      if (ec || self->m_closed) {
        self->close();
        return;
      }
      if (!self->m_cutter.push(self->m_rx.data(), n) || !self->cut()) {
        self->close();
        return;
      }
      self->read();
    });
  }
  // Handles all complete units received so far. Returns true when more bytes are needed and false
  // when the stream cannot be parsed, upon which read() closes the link.
  bool cut() {
    ServerUnit unit;
    for (;;) {
      const ServerUnitCutter::Result r = m_cutter.next(unit);
      if (r == ServerUnitCutter::Result::NeedMore) return true;
      if (r == ServerUnitCutter::Result::BadStream) return false;
      if (unit.media && static_cast<unsigned>(unit.command) == kHeartType) {
        ++m_counters.directHeartbeats;
        // The answer carries the number of frames queued so far in the stamp field and has no
        // payload.
        queue(media_unit(kHeartType, static_cast<std::uint64_t>(m_sent), nullptr, 0));
      } else if (!unit.media && (unit.text(2) == "C508" || unit.text(2) == "C551")) {
        // Repeated requests are counted, but only the first one that finds a clip with frames
        // starts the stream. Later ones do not restart it.
        ++m_counters.directRequests;
        if (!m_streaming && m_config.clip && !m_config.clip->empty()) {
          m_streaming = true;
          m_start = Clock::now();
          pump();
        }
      }
    }
  }
  // Queues frames while fewer than kQueuedFrames wait and they are due.
  void pump() {
    if (!m_streaming || m_done || m_closed) return;
    const MediaClip& clip = *m_config.clip;
    // m_out also holds the unit being written and any heartbeat answers, so these take up room in
    // the limit too.
    while (m_out.size() < kQueuedFrames) {
      if (m_rate > 0) {
        // Due times are reckoned from the start of the stream, not from the previous frame, so
        // late timers do not add up. At 25 frames a second, frame 3 is due 0.12 s after m_start.
        // Frames that fell behind go out without waiting.
        const auto due = m_start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(m_sent) / m_rate));
        if (Clock::now() < due) {
          // pump() also runs after each completed write, and setting the expiry again would cancel
          // the wait in progress, so only one wait is armed at a time.
          if (!m_timerArmed) {
            m_timerArmed = true;
            m_timer.expires_at(due);
            auto self = shared_from_this();
            m_timer.async_wait([self](const boost::system::error_code& ec) {
              self->m_timerArmed = false;
              if (!ec) self->pump();
            });
          }
          break;
        }
      }
      // With a rate the stamp is the frame's nominal time in microseconds: frame 3 at 25 per
      // second gets 120000. Without one it is the running frame number. m_sent is not reset
      // between passes, so stamps keep rising when the clip repeats.
      const std::uint64_t stamp =
          m_rate > 0 ? static_cast<std::uint64_t>(static_cast<double>(m_sent) * 1e6 / m_rate) : m_sent;
      queue(media_unit(kFrameType, stamp, clip.frame_data(m_frame), clip.frame_size(m_frame)), true);
      ++m_sent;
      if (++m_frame == clip.size()) {
        m_frame = 0;
        // With clipPasses at zero or below the clip repeats until the link closes. With 2 passes
        // of a 100-frame clip, m_done is set once 200 frames are queued; those still waiting are
        // written out as usual.
        if (m_config.clipPasses > 0 && ++m_passes >= m_config.clipPasses) {
          m_done = true;
          break;
        }
      }
    }
    write();
  }
  void queue(std::string unit, bool frame = false) {
    m_out.push_back({std::move(unit), frame});
    write();
  }
  void write() {
    // Only one async_write may run on the socket at a time, since overlapping ones could
    // interleave their bytes. Units queued meanwhile wait for the completion handler.
    if (m_writing || m_closed) return;
    if (m_out.empty()) {
      // All passes out: the device ends its side and reads on until the
      // server closes, so nothing it sent is lost to a reset.
      if (m_done && !m_shut) {
        m_shut = true;
        boost::system::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      return;
    }
    m_writing = true;
    auto self = shared_from_this();
    // The buffer points into the front element, which must stay in place until the handler runs.
    // Appending to a deque does not move its elements, so queue() may add units during the write.
    boost::asio::async_write(m_socket, boost::asio::buffer(m_out.front().bytes),
                             [self](const boost::system::error_code& ec, std::size_t) {
                               self->m_writing = false;
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               // A frame counts only once it is fully written, and the flag must
                               // be read before the element is popped. Popping comes before pump()
                               // so that the freed place can be refilled.
                               if (self->m_out.front().frame) ++self->m_counters.directFrames;
                               self->m_out.pop_front();
                               self->pump();
                               // pump() returns early when nothing streams or all passes are
                               // queued, so this call sends what is left or ends the sending side.
                               self->write();
                             });
  }

  struct Out {
    std::string bytes;
    bool frame;
  };
  tcp::socket m_socket;
  boost::asio::steady_timer m_timer;
  const LanConfig& m_config;
  Counters& m_counters;
  ServerUnitCutter m_cutter;
  std::array<char, 16384> m_rx{};
  std::deque<Out> m_out;
  double m_rate = 0;
  bool m_streaming = false, m_done = false, m_shut = false, m_closed = false, m_writing = false;
  bool m_timerArmed = false;
  Clock::time_point m_start;
  std::size_t m_frame = 0;
  std::uint64_t m_sent = 0;
  int m_passes = 0;
};

struct LanServices::Impl {
  explicit Impl(LanConfig c) : config(std::move(c)), work(io.get_executor()), search(io), ptz(io), acceptor(io) {}

  // A datagram on a UDP socket: searches are answered, PTZ counted.
  void receive(udp::socket& socket, std::array<char, 8192>& buffer, udp::endpoint& from) {
    socket.async_receive_from(boost::asio::buffer(buffer), from,
                              [this, &socket, &buffer, &from](const boost::system::error_code& ec, std::size_t n) {
                                if (ec == boost::asio::error::operation_aborted || !socket.is_open()) return;
                                if (!ec) on_datagram(socket, buffer.data(), n, from);
                                receive(socket, buffer, from);
                              });
  }
  void on_datagram(udp::socket& socket, const char* data, std::size_t n, const udp::endpoint& from) {
    // A new cutter for each datagram means that a unit must arrive whole; one split over two
    // datagrams is not put together. Several units in one datagram are all handled.
    ServerUnitCutter cutter;
    if (!cutter.push(data, n)) return;
    ServerUnit unit;
    while (cutter.next(unit) == ServerUnitCutter::Result::Unit) {
      if (unit.media) continue;
      const std::string command = unit.text(2);
      if (command == "C720") {
        ++counters.searches;
        answer(socket, from);
      } else if (command == "C1111") {
        ++counters.ptz;
      }
    }
  }
  void answer(udp::socket& socket, const udp::endpoint& to) {
    std::vector<std::string> answers;
    int seq = 0;
    for (const std::string& id : config.ids) answers.push_back(LanServices::search_answer(seq++, id, config));
    std::vector<std::string> datagrams;
    // A positive answerSplit joins all answers and cuts them without regard to their borders. Two
    // answers of 700 bytes with a split of 500 leave as 500, 500 and 400 bytes, which adds 2 to
    // answers and up to 3 to answerDatagrams. Otherwise each answer is a datagram of its own.
    if (config.answerSplit > 0) {
      std::string all;
      for (const std::string& a : answers) all += a;
      for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(config.answerSplit))
        datagrams.push_back(all.substr(at, static_cast<std::size_t>(config.answerSplit)));
    } else {
      datagrams = answers;
    }
    for (const std::string& d : datagrams) {
      boost::system::error_code ec;
      socket.send_to(boost::asio::buffer(d), to, 0, ec);
      if (!ec) ++counters.answerDatagrams;
    }
    counters.answers += answers.size();
  }
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        ++counters.directLinks;
        auto link = std::make_shared<DirectLink>(std::move(s), config, counters);
        // The list holds weak pointers only, so it does not keep finished links alive. Dropping
        // expired entries at each new connection stops it from growing over a long run.
        links.remove_if([](const std::weak_ptr<DirectLink>& w) { return w.expired(); });
        links.push_back(link);
        link->start();
      }
      accept();
    });
  }

  // The order of the members matters. Destruction runs backwards, so io, which may still own
  // handlers with links in them, goes before the counters and config those links refer to. The
  // guard and the sockets need io to be constructed first.
  LanConfig config;
  Counters counters;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  udp::socket search;
  udp::socket ptz;
  tcp::acceptor acceptor;
  std::array<char, 8192> searchBuffer{}, ptzBuffer{};
  udp::endpoint searchFrom, ptzFrom;
  std::list<std::weak_ptr<DirectLink>> links;
};

LanServices::LanServices(LanConfig config) : m_impl(std::make_shared<Impl>(std::move(config))) {}

LanServices::~LanServices() { stop(); }

// A port of zero or below leaves its service off. On failure, error is filled, the sockets opened
// so far are closed and no thread is started.
bool LanServices::start(std::string& error) {
  Impl& s = *m_impl;
  boost::system::error_code ec;
  auto fail = [&](const char* what, int port) {
    error = vek::str_format("%s port %d: %s", what, port, ec.message().c_str());
    boost::system::error_code ignored;
    s.search.close(ignored);
    s.ptz.close(ignored);
    s.acceptor.close(ignored);
    return false;
  };
  if (s.config.searchPort > 0) {
    // ec carries the first failure through the chain: once it is set, the following steps are
    // skipped and fail() reports it.
    s.search.open(s.config.bind.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) s.search.bind(udp::endpoint(s.config.bind, static_cast<unsigned short>(s.config.searchPort)), ec);
    if (ec) return fail("--search-port: cannot bind UDP", s.config.searchPort);
    s.receive(s.search, s.searchBuffer, s.searchFrom);
  }
  if (s.config.directPort > 0) {
    const tcp::endpoint at(s.config.bind, static_cast<unsigned short>(s.config.directPort));
    s.acceptor.open(at.protocol(), ec);
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(at, ec);
    if (!ec) s.acceptor.listen(64, ec);
    if (ec) return fail("--direct-listen: cannot listen on TCP", s.config.directPort);
    s.ptz.open(s.config.bind.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) s.ptz.bind(udp::endpoint(s.config.bind, static_cast<unsigned short>(s.config.directPort)), ec);
    if (ec) return fail("--direct-listen: cannot bind UDP", s.config.directPort);
    s.accept();
    s.receive(s.ptz, s.ptzBuffer, s.ptzFrom);
  }
  // The thread holds its own shared pointer to Impl. It starts only after the setup, so no handler
  // runs while this method still touches the sockets. The work guard keeps run() going even with
  // nothing pending.
  auto impl = m_impl;
  m_thread = std::thread([impl] { impl->io.run(); });
  return true;
}

void LanServices::stop() {
  if (!m_thread.joinable()) return;
  Impl& s = *m_impl;
  // Asio sockets must not be used from two threads at once, so the closing happens on the I/O
  // thread. Releasing the guard lets run() return once the aborted handlers have finished.
  // Capturing s by reference is enough because the join below waits for that.
  boost::asio::post(s.io, [&s] {
    boost::system::error_code ignored;
    s.search.close(ignored);
    s.ptz.close(ignored);
    s.acceptor.close(ignored);
    for (auto& weak : s.links)
      if (auto link = weak.lock()) link->close();
    s.links.clear();
    s.work.reset();
  });
  m_thread.join();
}

// Can be called while the thread runs. The values are loaded one by one, so they need not belong
// to exactly the same moment.
LanCounts LanServices::counts() const {
  const Counters& c = m_impl->counters;
  LanCounts out;
  out.searches = c.searches;
  out.answers = c.answers;
  out.answerDatagrams = c.answerDatagrams;
  out.ptz = c.ptz;
  out.directLinks = c.directLinks;
  out.directRequests = c.directRequests;
  out.directFrames = c.directFrames;
  out.directHeartbeats = c.directHeartbeats;
  return out;
}

}  // namespace sim
}  // namespace vek
