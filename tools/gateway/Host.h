#pragma once
// vek::gateway::Host: what the gateway's command businesses share. The
// library's handles the gateway holds, under tokens of its own ("h1",
// "h2", ...) so no typed word becomes a pointer; the recorder, the stream
// tracker, the talk sender, the downloads and upgrades that the frame
// callback feeds; the devices registered now; the files directory; and
// the calls that wait for a device on threads of their own. Each business
// (commands/*.cpp) gets the Host from the Gateway that makes both.
//
// Ownership: the Gateway owns its Host; the Host owns its parts and
// borrows the EventWriter, which outlives it.
// Thread safety: the input thread, but where a part says otherwise (the
// frame callback feeds the recorder, the tracker, the talk sender, the
// downloads and upgrades from library threads; the devices directory
// takes events from them).

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "CommandTable.h"
#include "DeviceDirectory.h"
#include "Downloads.h"
#include "EventWriter.h"
#include "FilesDir.h"
#include "GatewayOptions.h"
#include "LiveStreams.h"
#include "Recorder.h"
#include "StreamTracker.h"
#include "TalkSender.h"
#include "Upgrades.h"

namespace vek {
namespace gateway {

// Gets a command's result: the members of its line (the same the output
// shows, without "time") and its HTTP status. Called on the input thread,
// or on a waiting call's thread.
using ResultSink = std::function<void(const LineResult& result)>;

// A handle the gateway holds, under its token.
struct Held {
  void* handle = nullptr;
  bool capture = false;
  std::string deviceId;
  int channel = 0;  // from 1
  int streamType = 0;
  bool search = false;
  bool replay = false;
  bool talk = false;
  bool direct = false;  // a direct stream
  std::string viewKey{};  // LiveStreams::Key::str() of the stream, when viewers may share it
  bool recorded = false;  // kept open for its recording, whatever viewers do
};

class Host {
 public:
  // `onUpgradeEnded(deviceId)` is called on a library thread after an
  // upgrade's last line (Upgrades.h).
  Host(const GatewayOptions& options, EventWriter& writer, std::function<void(const std::string&)> onUpgradeEnded);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const GatewayOptions options;
  EventWriter& writer;
  Recorder recorder;
  StreamTracker streams;
  // The streams as viewers see them: the HTTP and RTSP servers serve from
  // it; the Host opens and closes what it asks for (Host_live.cpp).
  LiveStreams live;
  TalkSender talk;
  Downloads downloads;
  Upgrades upgrades;
  DeviceDirectory devices;
  FilesDir files;
  std::set<std::string> registered;  // devices online now, from events 26 and 25
  bool initialised = false;

  // ---- held handles ----
  // The token of a held handle ("h3"); empty when it is not held.
  std::string token_of(void* handle) const;
  // The token the next new_token() gives.
  std::string next_token() const { return "h" + std::to_string(m_lastToken + 1); }
  // A token for something held elsewhere (a download, an upgrade).
  std::string take_token() { return "h" + std::to_string(++m_lastToken); }
  std::string new_token(const Held& held);
  Held* held(const std::string& token);
  // The held handle `word` names, of the kind wanted (a talk only with
  // `talkToo`); false with out.error.
  bool find_held(const std::string& word, bool capture, Outcome& out, bool talkToo = false) const;
  bool find_talk(const std::string& word, Outcome& out) const;
  // The tokens of a device's held handles.
  std::vector<std::string> tokens_of_device(const std::string& deviceId) const;
  // Closes the handle in the library and stops its recording.
  void close_held(const std::string& token, const std::string& reason, Outcome* out);
  // Forgets every handle (after Uninit: they went with the library).
  void forget_handles();
  // How many streams (live, replay, direct) each device has open.
  std::map<std::string, int> streams_by_device() const;

  // ---- downloads and upgrades ----
  // Closes a download's handle in the library and ends its file; false
  // when the token names no download.
  bool close_download(const std::string& token, const std::string& reason, Outcome* out);
  std::string token_of_download(void* handle) const;
  // Stops the device's upgrade in the library and forgets it.
  void stop_upgrade(const std::string& id, const std::string& reason);

  // ---- stream start-up (StreamTracker.h) ----
  // The cause of a start the library refused.
  const char* start_cause(const std::string& id) const;
  void track(void* handle, const std::string& token, StreamTracker::Info info, const std::string& sessionId);

  bool need_recorder(Outcome& out) const;

  // ---- viewers' streams (Host_live.cpp) ----
  // Opens what viewers asked for, or shares a stream held already.
  void serve_viewers();
  // A held stream's recording shared with its viewers.
  void share_with_viewers(const std::string& token, const LiveStreams::Key& key);
  // Closes the streams no viewer has watched for the linger.
  void close_unwatched();

  // ---- calls that wait ----
  // Runs `call` on a thread of its own (a library call that waits for a
  // device's answer must not hold up other commands) and writes its result
  // line, like any command's, when it returns, with the running command's
  // tag and to its sink.
  void defer(const std::string& name, Outcome& out, std::function<void(Outcome&)> call);
  // Waits for every deferred call (before Uninit: no call may run across it).
  void join_calls();
  // The command running now: its tag (a request's id) and where its result goes.
  void set_running(const JsonLine& tag, ResultSink sink) {
    m_tag = tag;
    m_sink = std::move(sink);
  }

 private:
  std::map<std::string, Held> m_held;             // by token
  std::unordered_map<void*, std::string> m_tokens;  // the same, token by handle
  unsigned long long m_lastToken = 0;
  JsonLine m_tag;
  ResultSink m_sink;
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Call> m_calls;

  void open_for_viewers(const LiveStreams::Key& key);
};

// "ERR_NOT_INITED: the library is not initialised" for a result code.
std::string describe_result(int ret);
// out.called, out.ret and, for a failure, out.error.
void set_ret(Outcome& out, int ret);
// VEK_NetDevice_GetHandleParam's text: the handle's session id.
std::string session_of(void* handle);
// A live stream's (replayOf empty) or a replay's tracking details.
StreamTracker::Info stream_info(const std::string& id, int channel, int streamType, const std::string& replayOf);
// Refuses the command with the parser's reason unless the word is a device id.
inline bool device_id(const std::string& word, Outcome& out) { return parse_device_id(word, out.error); }

}  // namespace gateway
}  // namespace vek
