#pragma once
// vek::gateway::Gateway: devlink embedded the way a host server does it.
// "init" calls VEK_NetDevice_Init with the event callback and subscribes
// positions and alarms of every device; each other command is one entry
// of a table that parses its arguments, calls one C function and describes
// the outcome in a result line; "uninit" and "quit" end with
// VEK_NetDevice_Uninit. The table is made by the businesses of
// commands/Commands.h from the Gateway's Host (Host.h), and standard
// input, MQTT and HTTP all run their commands through it: run_line(),
// run_request() and run_words() differ only in who calls and where the
// result goes besides the output.
//
// With a record directory it is also a recording host: "open" and
// "capture" (and --auto-video on every registration) hand their handles to
// its Recorder, which writes what the frame callback delivers; the events
// that end a link (25 device offline, 48 media offline) stop the
// recordings they concern and close their handles.
//
// Ownership: main() owns the one Gateway (one at a time in a process: the
// library is a process-wide singleton) and the EventWriter, which must
// outlive the Gateway. The Gateway owns its Host and the businesses. The
// library's callbacks carry no context of their own (their last argument
// is a user value), so they reach the Gateway through one process-wide
// pointer, set by the constructor and cleared by the destructor after
// Uninit; nothing else does.
// Thread safety: every method on one thread, the input thread, because the
// library's Init and Uninit must not run concurrently with any other call;
// library_stats() and devices() from any thread. The event callback runs
// on library threads: it queues a line and, for events 25, 26 and 48, a
// copy of the text for run_pending(), which the input thread runs when
// wake_fd() is readable. The frame callback writes into the Recorder.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "CommandTable.h"
#include "EventWriter.h"
#include "GatewayOptions.h"
#include "Host.h"
#include "commands/Commands.h"

namespace vek {
namespace gateway {

class Gateway : private Lifecycle {
 public:
  Gateway(const GatewayOptions& options, EventWriter& writer);
  // Uninitialises the library when it still is.
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs one input line (standard input's) and writes its result line;
  // false when it was "quit". A line cut for its length is refused. The
  // program itself starts with run_line("init") and ends with
  // run_line("uninit"), so start and stop show in the output like
  // commands. `tag`'s members end the result line, also a deferred one.
  bool run_line(const std::string& line, bool tooLong = false, const JsonLine& tag = JsonLine());
  // A command line from the broker: as run_line(), for an MQTT operator.
  void run_request(const std::string& line, const JsonLine& tag);
  // A command as words (the name first) for `caller`: its result line goes
  // to the output with `tag`, and to `sink` (now, or from the thread of a
  // call that waits). True when it was a "quit".
  bool run_words(const Words& words, const Caller& caller, const JsonLine& tag, const ResultSink& sink);

  // Readable when run_pending() has events to act on.
  int wake_fd() const { return m_wakeFd; }
  // Acts on the queued events: auto-video on 26, stopping recordings on 25
  // and 48.
  void run_pending();
  // Called by the input loop every now and then (at most every 500 ms is
  // enough): the Recorder's housekeeping.
  void tick();

  // From library threads (the event callback): queues an event for run_pending().
  void post(int eventType, const char* json);

  bool initialised() const { return m_host.initialised; }
  // What the last "init" got from VEK_NetDevice_Init (0 before any).
  int init_result() const { return m_initResult; }
  // The streams as viewers see them (LiveStreams.h): the HTTP and RTSP
  // servers serve from it; the Gateway opens and closes what it asks for.
  LiveStreams& live() { return m_host.live; }
  const Recorder& recorder() const { return m_host.recorder; }
  StreamTracker& streams() { return m_host.streams; }
  const EventWriter& writer() const { return m_host.writer; }
  const DeviceDirectory& devices() const { return m_host.devices; }
  // VEK_NetDevice_GetStats into `json` while the library is initialised;
  // false otherwise. Any thread (the metrics server's): it waits for an
  // Init or Uninit in progress.
  bool library_stats(std::string& json);
  const std::vector<Command>& commands() const { return m_commands; }
  // The commands for --help, one per line; needs no library.
  static std::string command_list();

 private:
  // Makes the table from the businesses, in the order help shows.
  void make_commands();
  void do_init(Outcome& out) override;
  void do_uninit() override;
  void on_pending(int eventType, const std::string& json);
  bool resolve_file(const std::string& word, const Caller& caller, std::string& path, std::string& error) const;
  static void on_event(long long user, const char* json, int eventType);
  static void on_frame(void* handle, unsigned char* data, int len, long long timestamp, int frameCode, int channel,
                       long long user);

  Host m_host;
  CoreCommands m_core;
  VideoCommands m_video;
  ControlCommands m_control;
  LanCommands m_lan;
  SearchCommands m_search;
  TalkCommands m_talk;
  DownloadCommands m_download;
  ConfigCommands m_config;
  UpgradeCommands m_upgrade;
  std::vector<Command> m_commands;

  // Held shared by library_stats(), exclusively around Init and Uninit.
  std::shared_mutex m_libLock;
  bool m_statsReady = false;  // guarded by m_libLock
  int m_initResult = 0;       // the input thread's
  std::chrono::steady_clock::time_point m_lastTick{};

  int m_wakeFd = -1;  // an eventfd
  std::mutex m_pendingLock;
  std::deque<std::pair<int, std::string>> m_pending;  // guarded by m_pendingLock
};

}  // namespace gateway
}  // namespace vek
