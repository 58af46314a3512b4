#pragma once
// vek::gateway::TalkSender: the host's side of the gateway's talks. It
// sends each talk's audio (a file's bytes, G.711: 8,000 a second) to the
// device in packets of kPacket bytes (the last one shorter) at the audio's
// real rate, on a thread of its own, through the send function it is given
// (VEK_NetDevice_TalkSend in the gateway).
//
// A talk's sending begins with the first frame of its handle, the device's
// own audio, which shows that its audio link is up (before that the
// library has nowhere to send to and drops the audio), or kStartAfter
// after it was added at the latest (a device that only listens). When all
// of it has gone out, a notice line says so:
//   {"time":...,"talk":"sent","handle":"h3","deviceid":...,"bytes":80000,"packets":250}
// ("send_errors" when the library refused packets). The talk itself stays
// until it is removed.
//
// Ownership: the Gateway owns its TalkSender and borrows the EventWriter,
// which outlives both.
// Thread safety: add(), remove() and remove_all() from the gateway's input
// thread; on_frame() from library threads. A send runs under the sender's
// lock, so once remove() has returned no send of that handle runs or
// follows (the library's Uninit may come next).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "EventWriter.h"

namespace vek {
namespace gateway {

class TalkSender {
 public:
  // 40 ms of G.711; the library takes at most 384 bytes a packet.
  static constexpr std::size_t kPacket = 320;
  static constexpr long long kBytesPerSecond = 8000;
  static constexpr std::chrono::milliseconds kStartAfter{3000};

  using Send = std::function<int(void* handle, const unsigned char* data, int len)>;

  struct Progress {
    std::uint64_t bytes = 0;    // audio bytes handed to the library
    std::uint64_t packets = 0;
    std::uint64_t errors = 0;   // packets the library refused
    bool done = false;
  };

  // `startAfter`: how long a talk waits for its first frame (tests shorten it).
  TalkSender(EventWriter& writer, Send send, std::chrono::milliseconds startAfter = kStartAfter);
  // Stops the thread; the talks left are dropped unsent.
  ~TalkSender();
  TalkSender(const TalkSender&) = delete;
  TalkSender& operator=(const TalkSender&) = delete;

  // Sends `audio` on `handle` (replacing what a talk of the handle had
  // left to send); `token` and `deviceId` name it in the notice.
  void add(void* handle, const std::string& token, const std::string& deviceId, std::string audio);
  // Ends the talk of `handle`; what it had sent. Nothing for an unknown one.
  Progress remove(void* handle);
  void remove_all();
  // A frame of `handle` arrived: its sending may begin.
  void on_frame(void* handle);

 private:
  using Clock = std::chrono::steady_clock;
  struct Talk {
    std::string token;
    std::string deviceId;
    std::string audio;
    std::size_t offset = 0;
    bool started = false;
    Clock::time_point due;  // of the next packet; of the start before it began
    Progress progress;
  };

  void run();
  // Sends the due packets; the time the next one is due.
  Clock::time_point send_due(Clock::time_point now);

  EventWriter& m_writer;
  const Send m_send;
  const std::chrono::milliseconds m_startAfter;
  std::mutex m_lock;  // everything below; held across a send
  std::condition_variable m_wake;
  std::map<void*, Talk> m_talks;
  bool m_stop = false;
  std::atomic<int> m_waiting{0};  // talks whose sending has not begun: on_frame looks only then
  std::thread m_thread;
};

}  // namespace gateway
}  // namespace vek
