#pragma once
// vek::gateway::Gateway: devlink embedded the way a host server does it.
// "init" calls VEK_NetDevice_Init with the event callback and subscribes
// positions and alarms of every device; each other command of the input is
// one entry of a table that parses its arguments, calls one C function and
// describes the outcome in a result line; "uninit" and "quit" end with
// VEK_NetDevice_Uninit.
//
// With a record directory it is also a recording host: "open" and
// "capture" (and --auto-video on every registration) hand their handles to
// its Recorder, which writes what the frame callback delivers; the events
// that end a link (25 device offline, 48 media offline) stop the
// recordings they concern and close their handles. "talk" sends an audio
// file to a device through its TalkSender and records what comes back. Handles appear on the
// output as tokens ("h1", "h2", ...) that only this gateway gave out, so
// no typed word becomes a pointer.
//
// Ownership: main() owns the one Gateway (one at a time in a process: the
// library is a process-wide singleton) and the EventWriter, which must
// outlive the Gateway. The Gateway owns its Recorder. The library's
// callbacks reach the writer, the recorder and the Gateway's event queue
// through process-wide pointers, set by the constructor and cleared by the
// destructor after Uninit: the callbacks carry no context of their own
// (their last argument is a user value).
// Thread safety: every method on one thread, the input thread, because the
// library's Init and Uninit must not run concurrently with any other call.
// The event callback runs on library threads: it queues a line and, for
// events 25, 26 and 48, a copy of the text for run_pending(), which the
// input thread runs when wake_fd() is readable. The frame callback writes
// into the Recorder.

#include <atomic>
#include <chrono>
#include <memory>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CommandTable.h"
#include "Downloads.h"
#include "EventWriter.h"
#include "GatewayOptions.h"
#include "LiveStreams.h"
#include "Recorder.h"
#include "StreamTracker.h"
#include "TalkSender.h"
#include "Upgrades.h"

namespace vek {
namespace gateway {

class Gateway {
 public:
  Gateway(const GatewayOptions& options, EventWriter& writer);
  // Uninitialises the library when it still is.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs one input line and writes its result line; false when it was
  // "quit". A line cut for its length is refused. The program itself starts
  // with run_line("init") and ends with run_line("uninit"), so start and
  // stop show in the output like commands. `tag`'s members end the result
  // line, also a deferred one (a request's id, MqttNode.h).
  bool run_line(const std::string& line, bool tooLong = false, const JsonLine& tag = JsonLine());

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

  bool initialised() const { return m_initialised; }
  // What the last "init" got from VEK_NetDevice_Init (0 before any).
  int init_result() const { return m_initResult; }
  // The streams as viewers see them (LiveStreams.h): the HTTP and RTSP
  // servers serve from it; the Gateway opens and closes what it asks for.
  LiveStreams& live() { return m_live; }
  const Recorder& recorder() const { return m_recorder; }
  StreamTracker& streams() { return m_streams; }
  const EventWriter& writer() const { return m_writer; }
  // VEK_NetDevice_GetStats into `json` while the library is initialised;
  // false otherwise. Any thread (the metrics server's): it waits for an
  // Init or Uninit in progress.
  bool library_stats(std::string& json);
  const std::vector<Command>& commands() const { return m_commands; }
  // The commands for --help, one per line; needs no Gateway.
  static std::string command_list();

 private:
  // The command table; `self` is only dereferenced when a command runs.
  static std::vector<Command> make_commands(Gateway* self);
  // A handle the gateway holds, under its token.
  struct Held {
    void* handle = nullptr;
    bool capture = false;
    std::string deviceId;
    int channel = 0;  // from 1
    int streamType = 0;
    // Record search and replay: a search's or a replay's handle.
    bool search = false;
    bool replay = false;
    bool talk = false;
    bool direct = false;  // a direct stream (GatewayLan.cpp)
    std::string viewKey{};  // LiveStreams::Key::str() of the stream, when viewers may share it
    bool recorded = false;  // kept open for its recording, whatever viewers do
  };

  void do_init(Outcome& out);
  void do_uninit();
  // Runs `call` on a thread of its own (a library call that waits for a
  // device's answer must not hold up other commands) and writes its result
  // line, like any command's, when it returns. The input thread only.
  void defer(const std::string& name, Outcome& out, std::function<void(Outcome&)> call);
  // Waits for every deferred call (before Uninit: no call may run across it).
  void join_calls();
  void open_stream(const std::string& id, int channel, int streamType, Outcome& out);
  // A signalling-only server's open (Gateway_split.cpp): the device is told
  // to take the stream to a media server under that server's session id.
  // `args`: the open command's words (ID CHANNEL STREAM SESSION [ADDR:PORT]).
  void open_signalled(const Words& args, int channel, int streamType, Outcome& out);
  // "media_ip" and "media_port": the address devices are told now.
  static void media_fields(Outcome& out);
  void start_capture(const std::string& id, int channel, Outcome& out);
  void start_search(const std::string& id, int channel, const std::string& begin, const std::string& end,
                    int fileType, Outcome& out);
  void start_replay(const std::string& id, const std::string& file, int channel, Outcome& out);
  void start_talk(const std::string& id, const std::string& path, Outcome& out);
  // Closes the handle in the library and stops its recording.
  void close_held(const std::string& token, const std::string& reason, Outcome* out);
  // The token of a held handle ("h3"); empty when it is not held.
  std::string token_of(void* handle) const;
  std::string new_token(const Held& held);
  // The held handle `word` names, of the kind wanted (a talk only with
  // `talkToo`); false with out.error.
  bool find_held(const std::string& word, bool capture, Outcome& out, bool talkToo = false) const;
  bool find_talk(const std::string& word, Outcome& out) const;
  bool need_recorder(Outcome& out) const;
  void on_pending(int eventType, const std::string& json);
  // Stream start-up (StreamTracker.h): the cause of a start the library
  // refused, and the tracking of a stream whose command went out.
  const char* start_cause(const std::string& id) const;
  void track(void* handle, const std::string& token, StreamTracker::Info info, const std::string& sessionId);
  // File and snapshot download (Downloads.h).
  void start_download(const std::string& id, const std::string& name, bool snapshot, Outcome& out);
  // Closes a download's handle in the library and ends its file; false
  // when the token names no download.
  bool close_download(const std::string& token, const std::string& reason, Outcome* out);
  std::string token_of_download(void* handle) const;
  // Firmware upgrade (Upgrades.h): `target` a device id or "all" (every
  // registered device).
  void start_upgrade(const std::string& target, const std::string& path, const std::string& version,
                     Outcome& out);
  // Stops the device's upgrade in the library and forgets it.
  void stop_upgrade(const std::string& id, const std::string& reason);

  // Viewers' streams (Gateway_live.cpp): opens what viewers asked for, or
  // shares a stream held already; binds a held stream for viewers.
  void serve_viewers();
  void open_for_viewers(const LiveStreams::Key& key);
  void share_with_viewers(const std::string& token, const LiveStreams::Key& key);
  // Closes the streams no viewer watches any more.
  void close_unwatched();

  // LAN search and direct mode (GatewayLan.cpp).
  static void add_lan_commands(Gateway* self, std::vector<Command>& table);
  // "search [SECONDS]": on a deferred call's thread.
  void lan_search(const Words& args, Outcome& out);
  void open_direct(const std::string& address, int port, int channel, int streamType, Outcome& out);
 public:
  // From the event callback (the library's search thread): an event 23.
  void on_lan_answer(const char* json);

 private:
  std::mutex m_lanLock;  // the members below
  bool m_lanSearching = false;
  unsigned long long m_lanAnswers = 0;
  std::map<std::string, std::string> m_lanFound;  // device id -> address, this search's

  const GatewayOptions m_options;
  EventWriter& m_writer;
  Recorder m_recorder;
  StreamTracker m_streams;
  LiveStreams m_live;
  // Held shared by library_stats(), exclusively around Init and Uninit.
  std::shared_mutex m_libLock;
  std::atomic<bool> m_statsReady{false};
  TalkSender m_talk;
  Downloads m_downloads;
  Upgrades m_upgrades;
  std::set<std::string> m_registered;  // devices online now, from events 26 and 25
  bool m_initialised = false;
  int m_initResult = 0;
  std::vector<Command> m_commands;
  std::map<std::string, Held> m_held;             // by token
  std::unordered_map<void*, std::string> m_tokens;  // the same, token by handle
  unsigned long long m_lastToken = 0;
  std::chrono::steady_clock::time_point m_lastTick{};
  JsonLine m_tag;  // the running line's tag (run_line), for defer()

  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Call> m_calls;  // the input thread's

  int m_wakeFd = -1;  // an eventfd
  std::mutex m_pendingLock;
  std::deque<std::pair<int, std::string>> m_pending;  // guarded by m_pendingLock
};

// "ERR_NOT_INITED: the library is not initialised" for a result code.
std::string describe_result(int ret);

}  // namespace gateway
}  // namespace vek
