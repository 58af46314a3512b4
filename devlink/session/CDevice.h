#pragma once
// vek::device::CDevice: the session of one device identifier: identity,
// online state, signalling connection, transaction counter, subscriptions,
// the host's user value, the business tasks with their four maps, the
// heartbeats in both directions and the silence check. Each business adds
// its handlers in a section below and a source file of its own.
//
// Ownership: always held by counted pointer (the registry's device map, and
// copies taken by whoever uses a session for a while, executor tasks
// included). The session owns its tasks (see st_device_task.h); a task's
// address is the handle the host receives.
//
// Thread safety: entered by the network loop threads (message handlers), the
// registry's liveness thread (check_sendheart, check_close), the executor
// threads (DoTaskT, DoTaskD), the upgrade sender thread
// (send_upgrade_file2, which holds the session while it runs) and host
// threads (start, stop and handle operations). The task lock guards the four task maps, every task's
// fields and the transaction index; it is held only inside single map
// operations and GetTranIndex, never while sending or calling the
// registry. The identity (set once by the registry before the session is
// published), the flags, the user value, the signalling connection and the
// times are atomics. Lock order: registry lock, then task lock, then the
// dispatcher's locks. The answer lock (the synchronous commands' answer
// slots) is a leaf: nothing is called while it is held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "codec/dev_msg.h"
#include "devlink/vek_netdevice.h"
#include "dispatch/ARP_tag.h"
#include "net/conn_ref.h"
#include "session/FRAME_AUDIO_S.h"
#include "session/session_port.h"
#include "session/st_device_task.h"
#include "vek/business/CBusiness.h"

namespace vek {
namespace device {

class NetManager;  // direct mode's own (client-mode) dispatcher

// The frame code a live or direct stream's frame carries to the host, by
// the kind the dispatcher gave its unit; -1 for a frame of no known code.
int live_frame_code(int kind);

class CDevice : public boost::enable_shared_from_this<CDevice> {
 public:
  typedef std::shared_ptr<st_device_task> task_ptr;

  // The task executor shared by all sessions; the control object starts and
  // stops it.
  static vek::business::CBusiness m_objTask;

  // `port` (the registry's) outlives the session's use of it.
  explicit CDevice(session_port& port);
  virtual ~CDevice();
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  // ==== Core: identity and state (CDevice_core.cpp) ========================
  void setDeviceID(const std::string& id) { m_deviceId = id; }
  const std::string& getDeviceID() const { return m_deviceId; }
  void setSvrType(int type) { m_svrType = type; }
  int getSvrType() const { return m_svrType; }
  bool isOnline() const { return m_online; }
  // Going offline clears the user value; both restart the transaction index.
  void setOnline(bool value);
  // Registration on `conn`, in one step: false when the session is online
  // already (of two concurrent registrations exactly one wins); else online,
  // `conn` its signalling connection, received now, transactions from 0.
  bool claim_online(COMMON::connObj* conn);
  // The close of `conn`: offline when the session is online on it; true
  // when this call took it offline (it is reported once).
  bool release_online(COMMON::connObj* conn);
  // Something arrived from the device: the silence check starts over.
  void UpdateRecvTime();
  // When something last arrived, in microseconds of the library's clock
  // (diagnostics, tests).
  long long last_receive_us() const { return m_lastRecvUs; }
  // The signalling connection, kept alive while the result is held; null
  // when there is none or it has gone. Any thread.
  boost::shared_ptr<COMMON::connObj> signal_conn();
  // Queues `len` bytes on the signalling connection: its SendData result,
  // or ERR_NOT_FOUND without one.
  int send_on_signal(const char* data, int len);
  // The local address the signalling connection reached (no port); empty
  // without one.
  std::string reached_address();
  void set_user_data(long long user) { m_userData = user; }
  long long get_user_data() const { return m_userData; }
  void GetGps(bool on) { m_reportGps = on; }
  bool IsReportGps() const { return m_reportGps; }
  void GetAlarm(bool on) { m_reportAlarm = on; }
  bool IsReportAlarm() const { return m_reportAlarm; }
  // The transaction index, then adds one to it.
  int GetTranIndex();
  std::string GenerateSessionid();
  bool check_valid() const { return false; }

  // ==== Core: tasks (CDevice_core.cpp) =====================================
  // Finds or creates the task of a business identifier, gives it the media
  // address, a fresh session id (none on a signalling-only server) and
  // sent 0, then lets `init` fill its business fields, all under the task
  // lock. Never null.
  task_ptr get_or_create_task_by_buss(const std::string& buss,
                                      const std::function<void(st_device_task&)>& init = nullptr);
  task_ptr get_task_by_buss(const std::string& buss);
  task_ptr get_task_by_guid(const std::string& guid);
  task_ptr get_task_by_conn(COMMON::connObj* conn);
  // The live task a handle names, or null.
  task_ptr get_task(const void* handle);
  bool check_task_map(const void* handle);
  // Copies a live task's fields; false when the handle is not live.
  bool copy_task(const void* handle, st_device_task& out);
  // Key entries for a live task; an existing key keeps its entry.
  void build_task_map(const task_ptr& task);
  void build_buss_task_map(const std::string& buss, st_device_task* task);
  void build_guid_task_map(const std::string& guid, st_device_task* task);
  void build_conn_task_map(COMMON::connObj* conn, st_device_task* task);
  void delete_task_map(st_device_task* task);
  void delete_buss_task_map(const std::string& buss);
  void delete_guid_task_map(const std::string& guid);
  void delete_conn_task_map(COMMON::connObj* conn);
  // Connections bound to a task now (diagnostics and tests).
  std::size_t bound_link_count();
  // Closes the task's media connection, removes every entry of the task and
  // its connection-map entry in the registry; the handle is dead after it.
  // A task that is not live is left alone.
  void close_and_delete_task_by_buss(st_device_task* task, const std::string& buss);
  // Submits DoTaskT (task runner) / DoTaskD (command runner) to the executor.
  void DoTask(st_device_task* task);
  void DoTask(st_device_task* task, const std::string& buss);
  // Executor thread: send the open command once, by server type.
  void DoTaskT(st_device_task* task);
  void DoTaskD(st_device_task* task, const std::string& buss);
  // buffer: 65 bytes. Nothing when the handle is not a live task.
  void GetHandleParam(void* handle, char* buffer);
  // 1 to 64 characters; replaces the session id and runs the task again.
  void SetHandleParam(void* handle, const char* text);

  // ==== Core: heartbeats and liveness (CDevice_core.cpp) ===================
  // Heartbeat with position: answered with C501 at most every 6 s.
  void SendHeart(vek::net::ARP_tag* record, dev_msg_sections& sections);
  int SendHeartT(COMMON::connObj* conn, const std::string& packet);
  // A server heartbeat now, on the calling thread. Only what the device
  // sends counts as received: this does not set the receive time.
  void send_heart();
  // Liveness thread: a server heartbeat when nothing arrived and no server
  // heartbeat went out for 15 s (so a quiet device gets one every 15 s);
  // the online flag.
  bool check_sendheart();
  // After media traffic: a media heartbeat at most every 5 s; `out` := now.
  void SendHeartM(COMMON::connObj* conn, boost::posix_time::ptime& out, st_device_task* task);
  // Liveness thread: true when a device silent for 60 s was taken offline;
  // `closed` (when not null) receives the signalling connection it closed
  // (null when it had gone already).
  bool check_close(boost::shared_ptr<COMMON::connObj>* closed = nullptr);
  // Whether check_close would act now (a look without changing anything),
  // so the liveness pass visits only the sessions it closes.
  bool close_due();
  // When the liveness thread next has something to do for this session, in
  // microseconds of the library's clock: the server heartbeat's time or the
  // silence's, whichever is first (now when either is past); -1 while
  // offline. Any thread.
  long long liveness_due_us();
  // The due time the registry keyed this session under (its entry in the
  // liveness order); an entry under another time is an earlier one, stale.
  std::atomic<long long> m_livenessKey{-1};

  // ==== Status and position reports (CDevice_status.cpp) ===================
  // The status values a status word decodes into: one snapshot, so a host
  // thread reads the four input/output values together while a report
  // replaces them (stored as one lock-free 64-bit atomic).
  struct st_status_values {
    uint16_t in_status;   // status bytes 2 and 3, byte 2 high
    uint8_t out_status;   // low four bits of status byte 5
    uint8_t in_count;     // 4 once a status word was decoded, else 0
    uint8_t out_count;    // likewise
    uint8_t lost_video;   // set bits of status byte 1
    uint8_t flags;        // from status byte 7
    uint8_t unused;
  };

  // Registration: takes the connection as signalling connection and answers
  // with C100.
  void DoSignalReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  int get_channel_count() const { return m_channelCount; }
  // The position fragment (the JSON members that position, alarm and talk
  // events end with) of a packet with the position layout (sections 5 to
  // 23); a status word in section 15 replaces the session's status values.
  // Empty without packet text. Loop threads of this device's links.
  std::string get_gps_str(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Heartbeat with position (at least 24 sections): event 22. Loop thread.
  void DoGps(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Answer to C588: event 39; missing sections read as empty. Loop thread.
  void DoDevStatusAnswer(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Signal level of a status word: hex digit 12 (either case) shifted right
  // once, low three bits, as decimal text; "0" when there is none.
  std::string Get3GSignal(const std::string& state) const;
  // The last decoded input/output values (all 0 before the first); any
  // thread. Always 0.
  int GetIoStatus(unsigned int& inStatus, int& inCount, unsigned int& outStatus,
                  int& outCount) const;

  // ==== Alarm reports (CDevice_alarm.cpp) ==================================
  // Alarm message (V201 to V275, at least 27 sections): acknowledged with
  // C100 whether or not the host subscribed, then one or two events (19 or
  // 43) by alarm number and the subscriptions. Loop thread.
  void DoAlarm(vek::net::ARP_tag* record, dev_msg_sections& sections);

  // ==== Live video and capture (CDevice_video.cpp) =========================
  // Host threads. Channels count from 0. OpenStream and Capture return the
  // task as handle; the Cmd forms send the open command once, delete the
  // task and return a null handle. Stream types up to 1 open with C508,
  // larger ones with C551.
  int OpenStream(int channel, int streamType, void*& handle);
  int OpenStreamCmd(const char* sessionId, int channel, int streamType, void*& handle);
  // Sends the close command (server types 0 and 1) and deletes the task,
  // which closes its media connection. After it returns at most one more
  // frame of the handle reaches the host: one whose delivery had begun on
  // the stream's loop thread (none when closed from inside the callback).
  void CloseStream(void* handle);
  // PTZ over the stream's media link; nothing before the link registered.
  // Always 0.
  int PtzCtrlOnStream(void* handle, int command, int speed, int parameter);
  int Capture(int channel, void*& handle);
  int CaptureCmd(const char* sessionId, int channel, void*& handle);
  int CloseCapture(void* handle);
  // Executor threads (task runner) and CloseStream: format, frame and send
  // on the signalling connection. The task is a copy taken under the lock.
  void SendOpenStreamCmd(const st_device_task& task);
  void SendStopStreamCmd(const st_device_task& task);
  std::string stream_cmd_body(const st_device_task& task, int open);
  void SendOpenSnapCmd(const st_device_task& task);
  void SendStopSnapCmd(const st_device_task& task);
  // Loop thread of the registering connection: binds it to the live-video
  // task of sections 31 and 32 and answers; null when there is none.
  st_device_task* DoMediaReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Loop thread of the media connection: one frame of kind 7 or 17 to 20 to
  // the host, as a pointer into the record (no copy), valid during the
  // callback. Frames of a task that was closed or of a connection it no
  // longer serves are dropped.
  void DoFrame(vek::net::ARP_tag* record, dev_msg_sections& sections, int kind,
               st_device_task* task);
  // True when `task` is live and served by `conn` (the registry re-checks a
  // binding that a close may have undone meanwhile).
  bool is_bound(COMMON::connObj* conn, const st_device_task* task);
  // PTZ command of the host -> the device's action code (99 when unknown).
  static int get_ptz_action(int command);
  int get_capture_channel() const { return m_captureChannel; }
  int get_capture_value() const { return m_captureValue; }
  // ==== Two-way talk (CDevice_talk.cpp) ====================================
  // One talk per session, business "2"; the channel is not used. Host
  // threads. TalkStart returns the talk task as handle; TalkStartCmd sends
  // C550 once under the host's session id (a generated one when empty),
  // deletes the task and returns a null handle.
  static constexpr int kTalkPayload = 384;  // audio bytes one packet carries
  int TalkStart(int channel, void*& handle);
  int TalkStartCmd(const char* sessionId, int channel, void*& handle);
  // One audio packet (0x6411, the media time stamp, `len` bytes) on the
  // audio link of the handle's task; nothing for a handle that is not a
  // live task of this session or has no link yet (0). A payload over
  // kTalkPayload bytes, or a negative length, is refused with
  // ERR_INVALID_PARAM and a log line, nothing sent.
  int TalkSend(void* handle, int a, const unsigned char* data, int len);
  // A talk handle: the stop command (server types 0 and 1), then the task
  // goes with its audio link. Any handle: the audio queue is emptied.
  // Always 0.
  int TalkStop(void* handle);
  // The audio queue: frames of at most FRAME_AUDIO_S::kMaxBytes (longer or
  // negative lengths are logged and dropped); adding to a queue of
  // kAudioQueueMax or more first drops the oldest until kAudioQueueKeep
  // remain. Any thread.
  static constexpr std::size_t kAudioQueueMax = 1001;
  static constexpr std::size_t kAudioQueueKeep = 100;
  void PushAudioFrame(int a, const unsigned char* data, int len);
  // The oldest frame into `out` (at least FRAME_AUDIO_S::kMaxBytes bytes),
  // its length into `len`; ERR_NEED_MORE when the queue is empty.
  int PopAudioFrame(int& a, unsigned char* out, int& len);
  // Checks the handle as TalkSend does, then sends the oldest queued frame:
  // ERR_NEED_MORE when there is none; a frame longer than kTalkPayload is
  // dropped with a log line (ERR_INVALID_PARAM).
  int TalkSendT(void* handle, int a);
  std::size_t audio_queue_size();  // diagnostics and tests
  // Executor threads (task runner) and TalkStop: C550 open (1) / stop (0)
  // on the signalling connection. The task is a copy taken under the lock.
  void SendOpenTalkCmd(const st_device_task& task);
  void SendStopTalkCmd(const st_device_task& task);
  // Loop thread of the registering connection (V105, at least 38
  // sections): section 30 "C550" binds it to the talk task, anything else
  // to the live-video task of channel section 37 and stream type 2; then
  // the two answers. Null when there is no such task.
  st_device_task* DoAudioReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Loop thread: the talk signal (V130): event 45; a flag (section 25)
  // other than 1 is answered with C100. Missing sections read as empty.
  void DoAudioComm(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // ==== Record search and replay (CDevice_search.cpp) ======================
  // Host threads. Channels count from 0; texts are copied bounded (times
  // 23, file name 127, session id 63 characters). Query and ReplayStart
  // return the task as handle; the Cmd forms send the command once under
  // the given session id (a generated one when empty), delete the task and
  // return a null handle. One search per device: a second Query reuses the
  // task and asks again. Each replay start gets a task and replay number of
  // its own.
  int Query(int fileType, const char* beginTime, const char* endTime, int channel, void*& handle);
  int QueryCmd(const char* sessionId, int fileType, const char* beginTime, const char* endTime,
               int channel, void*& handle);
  // Deletes the search task, closing its link; nothing for a handle that is
  // not this session's search. Always 0.
  int CloseQuery(void* handle);
  int ReplayStart(int channel, const char* fileName, int param1, int param2, int param3,
                  void*& handle);
  int ReplayStartCmd(const char* sessionId, int channel, const char* fileName, int param1,
                     int param2, int param3, void*& handle);
  // Deletes the replay task, closing its link; nothing for a handle that is
  // not one of this session's replays. Always 0.
  int ReplayStop(void* handle);
  // The next replay number (1, 2, ...); any thread.
  int ReplayGetAdd();
  // Executor threads (task runner): C701 / C703 on the signalling
  // connection. The task is a copy taken under the lock.
  void SendOpenQueryCmd(const st_device_task& task);
  void SendOpenReplayCmd(const st_device_task& task);
  // A search or replay ends by closing its link: the device is told nothing.
  void SendStopQueryCmd(const st_device_task& task);
  void SendStopReplayCmd(const st_device_task& task);
  // Loop thread of the registering connection: V108 binds it to the search
  // task, V104 to the replay task whose session id is section 29; both
  // answer with 0x6000. A link registering again for a task replaces the
  // task's earlier one, which is closed. Null when there is no such task.
  st_device_task* DoSearchReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  st_device_task* DoReplayReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Loop thread of the data connection: a search result ("flst", event 31
  // text) or the end mark ("lste", event 37 text); a replay description
  // ("00di") or frame ("00db", "00dc", "00wb"). Packets of a task that was
  // closed or of a connection it no longer serves are dropped, and so are
  // packets too short for their layout (counted, see below).
  void DoSearchFrame(vek::net::ARP_tag* record, dev_msg_sections& sections, int kind,
                     st_device_task* task);
  void DoReplayFrame(vek::net::ARP_tag* record, dev_msg_sections& sections, int kind,
                     st_device_task* task);
  // Results delivered since the last Query / QueryCmd / CloseQuery.
  int get_search_count() const { return m_searchCount; }
  // The year digits results are printed with: the last search's begin time's
  // first two characters.
  std::string get_year_prefix() const;
  // Search and replay packets dropped for being shorter than their layout
  // (diagnostics, tests); any thread.
  std::uint64_t get_short_record_packets() const { return m_shortRecordPackets; }

 private:
  task_ptr start_search(const char* sessionId, int fileType, const char* beginTime,
                        const char* endTime, int channel);
  task_ptr start_replay(const char* sessionId, int channel, const char* fileName, int param1,
                        int param2, int param3, std::string& buss);
  // Binds `conn` to the live task `task` of business `type`; an earlier link
  // of the task is unbound and returned in `replaced` (when it still exists).
  task_ptr bind_record_link(const task_ptr& task, int type, COMMON::connObj* conn,
                            boost::shared_ptr<COMMON::connObj>& replaced);
  st_device_task* finish_record_reg(const task_ptr& task, int type, COMMON::connObj* conn);
  void deliver_search_text(const task_ptr& task, std::string text, int frameCode);
  void note_short_packet(const char* what, int len, int needed);

  std::atomic<int> m_searchCount{0};
  // Up to two characters, zero-terminated, in the low bytes: read by the
  // loop threads while a host thread starts a search.
  std::atomic<std::uint32_t> m_yearPrefix{0};
  std::mutex m_replayLock;  // m_replayCounter
  int m_replayCounter = 0;
  std::atomic<std::uint64_t> m_shortRecordPackets{0};

 public:
  // ==== File and snapshot download =========================================
  // (CDevice_download.cpp.) Host threads. A snapshot download (business 4,
  // one per device) or a file download (business 8, one per file name);
  // the plain forms return the task as handle, the Cmd forms send C702
  // once under the host's session id (a generated one when empty), delete
  // the task and return a null handle. 0, or ERR_INVALID_PARAM for a null
  // file name, one longer than 127 characters or a session id longer than
  // 63 (nothing is created or sent).
  int DownloadSnap(const char* fileName, void*& handle);
  int DownloadSnapCmd(const char* sessionId, const char* fileName, void*& handle);
  int DownloadFile(const char* fileName, void*& handle);
  int DownloadFileEx(const char* fileName, int exParam, void*& handle);
  int DownloadFileCmd(const char* sessionId, const char* fileName, void*& handle);
  // True when a download start with these texts would be taken.
  static bool download_request_ok(const char* fileName, const char* sessionId);
  // Deletes the download task, closing its data link; the device is told
  // nothing. A handle that is not a live task of this business is left
  // alone. Always 0.
  int CloseDownloadSnap(void* handle);
  int CloseDownloadFile(void* handle);
  // Executor threads: build and send C702. The stops send nothing.
  void SendOpenDownSnapCmd(const st_device_task& task);
  void SendOpenDownLogCmd(const st_device_task& task);
  void SendStopDownSnapCmd(const st_device_task& task);
  void SendStopDownLogCmd(const st_device_task& task);
  // Loop thread of the registering connection (V103): keeps section 30 as
  // the device's file size, binds the connection to the snapshot download
  // or else to the file download named by section 31, and answers; null
  // when neither is open.
  st_device_task* DoDownReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // The file size of the device's last download registration (the time
  // stamp of every download data packet); 0 before the first.
  long long get_file_size() const { return m_fileSize; }
  // Data packets too short for their 16-byte head, dropped (diagnostics).
  std::uint64_t short_data_packets() const {
    return m_shortDataPackets.load(std::memory_order_relaxed);
  }
  // Capture pictures (business 5) share the download's link registration
  // answer and data packets. Loop thread of the registering / data
  // connection. DoFileDataFrame hands the data after the 16-byte head to
  // the host as it comes: "0dat" (snapshot download) and "0log" (file
  // download) with the file size as time stamp, "snap" (capture) with the
  // capture value and channel.
  st_device_task* DoSnapReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  void DoFileDataFrame(vek::net::ARP_tag* record, dev_msg_sections& sections, int kind,
                       st_device_task* task);
  // ==== Device control, configuration, serial data (CDevice_control.cpp) ===
  // Sends the status request C588 on the signalling connection; the send
  // result. The answer arrives as DoDevStatusAnswer. Any thread.
  int RequestDeviceInfo();
  // Host threads. PtzCtrl sends C1111 (the command mapped by
  // get_ptz_action) and returns 0; no answer is awaited.
  int PtzCtrl(int channel, int command, int speed, int parameter);
  // The synchronous commands clear their answer slot, send, then wait on
  // the calling thread for the answer a loop thread delivers: up to
  // kAnswerWaits (TranConfig: kConfigAnswerWaits) periods of kAnswerWaitMs
  // of the library's clock (timing.h). They sleep on this session's answer
  // lock only, so no other device's traffic waits for them. One request of
  // a kind per session at a time is assumed: a newer request clears the
  // slot an older one waits on, and a late answer can satisfy a newer one.
  // Ctrl: ERR_CTRL_FAILED for an answer with result 0; no answer:
  // ERR_NO_ANSWER, but 0 for code 5.
  int Ctrl(int code);
  // Channel 0 to 32, values 1, 2 and 5 within 0 to 255, 3 and 4 within
  // -127 to 127; else ERR_INVALID_PARAM, nothing sent. An answer with a
  // result other than 1 is ERR_DEVICE_REFUSED (outputs untouched); none in
  // time is ERR_NO_ANSWER.
  int GetColourParam(int channel, int& v1, int& v2, int& v3, int& v4, int& v5);
  int SetColourParam(int channel, int v1, int v2, int v3, int v4, int v5);
  static bool colour_values_ok(int channel, int v1, int v2, int v3, int v4, int v5);
  // C517 with the request's bytes raw after the head. A request of more than
  // kConfigRequestMax bytes, a negative length or a null block is
  // ERR_INVALID_PARAM, nothing sent; a send error is returned at once.
  // TranConfig waits and copies the whole answer record (0), or returns
  // ERR_NO_ANSWER; TranConfigExx only sends (an answer still lands in the
  // session's configuration answer).
  static constexpr int kConfigRequestMax = 1024;
  int TranConfig(int type, const st_device_config* request, st_device_config* answer);
  int TranConfigExx(int type, const st_device_config* request);
  // C600: the bytes as upper-case hex pairs; the send result. A negative
  // length, a null buffer for a positive one, or more bytes than a packet
  // holds is ERR_INVALID_PARAM, nothing sent.
  int SendData2CommonPort_Transparent(const unsigned char* data, int len);
  // Loop thread: the device's answers, routed by section 25. Each reads
  // only sections the answer has: one too short for what it carries is
  // logged and dropped (a waiting request then times out).
  void DoCtrlAnswer(vek::net::ARP_tag* record, dev_msg_sections& sections);
  void DoColourGetAnswer(vek::net::ARP_tag* record, dev_msg_sections& sections);
  void DoColourSetAnswer(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // The answer block: section 29 gives its length N, the bytes follow the
  // ',' after section 29; cut to min(N, 2048, the bytes before the closing
  // '#'), a negative N to 0.
  void DoTranConfig(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Loop thread: serial data from the device (V600, at least 29 sections):
  // data type 2 a people-counter record (event 19), any other the data
  // text of section 28 (event 43).
  void DoComTran(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // A generic C100 acknowledgement on the record's connection, which
  // becomes the signalling connection. Not called by the dispatcher.
  void DoTranQuery(vek::net::ARP_tag* record, dev_msg_sections& sections);

  // ==== Firmware upgrade (CDevice_upgrade.cpp) =============================
  // One upgrade per device (business "7"). Host threads: UpgradeStart
  // returns the task as handle; UpgradeStartCmd sends C152 once under the
  // host's session id (a generated one when empty), deletes the task and
  // returns a null handle. 0, ERR_PARAM_TOO_LONG for a path over 128 or a
  // text over 32 characters, ERR_INVALID_PARAM for a path without "/" or
  // "\" (or a null one); a refused start changes nothing.
  int UpgradeStart(const char* path, const char* text, void*& handle);
  int UpgradeStartCmd(const char* sessionId, const char* path, const char* text, void*& handle);
  // A live task of this session: the upgrade task goes (closing the data
  // link). Any handle: a running sender is told to stop; from a host thread
  // this waits for it to end, from the sender's own thread (a status
  // callback) it does not wait: the sender ends by itself after the
  // callback. Always 0.
  int UpgradeStop(void* handle);
  // Uninit: tells a running sender to stop and waits for it (not on the
  // sender's own thread).
  void stop_upgrade_sender();
  // Executor threads: C152 on the signalling connection. The stop sends
  // nothing.
  void SendOpenUpgradeCmd(const st_device_task& task);
  void SendStopUpgradeCmd(const st_device_task& task);
  // Loop thread of the registering connection (V106): keeps section 30 as
  // the device's file size, binds the connection to the upgrade task,
  // answers, reports "begin upgradefile" and starts the sender; null when
  // there is no upgrade task or the answer could not be sent.
  st_device_task* DoUpgradeReg(vek::net::ARP_tag* record, dev_msg_sections& sections);
  // Sender thread body: the file in chunks of up to 4096 bytes, then the
  // end of file, each packet with up to 50 attempts; a status text to the
  // host after every chunk and at the end. The link is reached only while
  // it exists: once it has gone, sends fail.
  void send_upgrade_file2(const COMMON::conn_ref& conn);
  // Loop thread of the data connection: the device's result (0x6501). The
  // device has decided, so the sender stops and the image data queued on
  // the link and not yet written goes; then the end of session is queued
  // (a failed attempt is tried again by a timer on the link, never a sleep
  // on the loop thread) and the result reported to the host. A packet too
  // short for its two values is dropped with a log line (counted).
  void DoUpgradeFinish(vek::net::ARP_tag* record, dev_msg_sections& sections, int kind,
                       st_device_task* task);
  // Result packets dropped for being shorter than 12 bytes (diagnostics).
  std::uint64_t short_upgrade_results() const {
    return m_shortUpgradeResults.load(std::memory_order_relaxed);
  }
  // True while a sender thread of this device is running (tests).
  bool upgrade_sending() const { return m_upgradeRunning.load() > 0; }

 private:
  int start_upgrade(const char* sessionId, const char* path, const char* text, bool commandOnly,
                    void*& handle);
  // A status text to the host: frame code "stat", length with the
  // terminating zero. The sender passes the task its connection serves now
  // (null once the task is gone).
  void report_upgrade(void* handle, std::string text);
  std::string upgrade_status(int result, int status, const char* desc) const;
  // Up to kUpgradeSendAttempts sends of one packet, `failed` (for its log
  // line) and a retry wait after each failure; false when it gave up
  // (attempts used up, or with `watchStop` the stop flag seen after a
  // failure). `result` is the last send result. With `owner`, the bytes are
  // `owner`'s and written without a copy.
  // It sleeps: on the upgrade sender's own thread only.
  bool send_with_retries(const COMMON::conn_ref& conn, const std::shared_ptr<const void>& owner,
                         const char* data, int len, bool watchStop,
                         const std::function<void(int result, int attempt)>& failed,
                         int& result);
  // Loop thread of the link, or a timer on its strand: attempt `attempt`
  // of the end of session, then the device's result to the host.
  void send_end_of_session(const COMMON::conn_ref& link, const task_ptr& task, bool succeeded,
                           int attempt);

  // Held only to read or swap the members, never while joining or sending.
  std::mutex m_upgradeLock;  // m_upgradePath, m_upgradeSender
  std::string m_upgradePath;
  // The running or last sender. Joined by UpgradeStop; a new registration
  // detaches the previous one, which runs to its end.
  std::shared_ptr<std::thread> m_upgradeSender;
  std::atomic<bool> m_upgradeStop{false};
  // Held by the sender around each send with its check of the stop flag,
  // and by the device's result while it sets the flag: nothing of the image
  // is queued after the result has stopped the sender.
  std::mutex m_upgradeSendLock;
  std::atomic<int> m_upgradeRunning{0};
  std::atomic<std::uint64_t> m_shortUpgradeResults{0};

 public:
  // ==== Direct mode ========================================================

  // "$$dc" + body length as four digits + body + "#"; empty when the body
  // is longer than a length field can say.
  static std::string build_packet(const std::string& body);

  // A direct stream's session (registry/DeviceManager_direct.cpp): the
  // library's own link to a device, its stream request and heartbeats.
  // Host threads call init, uninit, wait_ret_connect, DirectOpenStream and
  // DirectStopStream, one at a time per session; on_arp_proc and
  // DirectSendHeartM run on the link's thread.
  struct direct_state;
  // Keeps the dispatcher and a copy of the record (szMediaIp / nMediaPort:
  // the device's address and port) and starts the link; a link this
  // session still has is closed first. ERR_NOT_FOUND without a dispatcher.
  int init(const boost::shared_ptr<NetManager>& net, const VEK_Device::sdk::st_work_param& param);
  // Empties this session's own link's record handler (no other link's).
  int uninit();
  // Until the link is up or `ms` milliseconds passed.
  void wait_ret_connect(int ms);
  // 1 while the link is up, else 0.
  int get_status() const;
  unsigned int on_arp_proc(void* record, std::vector<st_dev_msg_str_section>& sections);
  // Sends the stream request on the link; handle := the link's connection.
  int DirectOpenStream(const char* address, int channel, int streamType, void*& handle);
  // Closes the link (when `handle` is it) and reports event 7; 0.
  int DirectStopStream(void* handle);
  void DirectSendHeartM();
  // Closes the link without an event (a failed open).
  void close_direct_link();
  bool is_direct() const { return static_cast<bool>(m_direct); }
  // The link's connection (the stream's handle); null when none.
  COMMON::connObj* direct_conn() const;
  // The stream request: C508 below stream type 2, else C551.
  static std::string direct_stream_packet(int tran, const std::string& time, int channel,
                                          int streamType, const std::string& address);

 private:
  std::string heart_packet();
  std::shared_ptr<direct_state> m_direct;  // direct streams only; set once by init
  // Calls the open-command builder of the task's business.
  void send_open_cmd(const st_device_task& task);
  // Takes the task for sending: true (and sent := 1) when it was not sent
  // and has a session id. Task lock held by the caller.
  static bool claim_locked(st_device_task& task);
  // Presence lock held.
  void set_online_locked(bool value);

  // What the session reaches outside itself: the dispatcher, the host, the
  // registry's link entries.
  session_port& m_port;
  int send_on(COMMON::connObj* conn, const char* data, int len) { return m_port.send(conn, data, len); }
  void close_link(COMMON::connObj* conn) {
    if (conn != nullptr) m_port.close(conn);
  }

  std::string m_deviceId;
  std::atomic<int> m_svrType{0};
  // Transitions of the online flag with the signalling connection (claim,
  // release, silence) take it, so each is one step; reads need no lock.
  // Taken before the task lock, never while calling the dispatcher.
  std::mutex m_presenceLock;
  std::atomic<bool> m_online{false};
  // Guarded by the presence lock: a reference, so a connection that has
  // gone is never reached through it, whoever has its address now.
  COMMON::conn_ref m_signalConn;
  void set_signal_conn(COMMON::connObj* conn);
  std::atomic<long long> m_lastRecvUs;
  std::atomic<long long> m_lastHeartUs;        // any heartbeat sent: answers, server, media
  std::atomic<bool> m_heartAnswerDue{false};   // no heartbeat answered since the registration
  std::atomic<long long> m_lastServerHeartUs;  // server heartbeats (send_heart) only
  std::atomic<bool> m_reportGps{false};
  std::atomic<bool> m_reportAlarm{false};
  std::atomic<long long> m_userData{0};
  std::atomic<int> m_channelCount{0};
  // Status and position reports.
  // Appends the position fragment to `out`.
  void append_gps_fragment(std::string& out, const char* data, const dev_msg_sections& sections,
                           st_status_values& used);
  // The st_status_values as one word: an atomic of the struct itself would
  // not be lock-free with every compiler.
  std::atomic<uint64_t> m_status{0};
  static_assert(sizeof(st_status_values) == sizeof(uint64_t), "the snapshot is one word");

  std::shared_mutex m_taskLock;  // the maps below, task fields, m_tranIndex
  int m_tranIndex = 0;
  std::map<const st_device_task*, task_ptr> m_tasks;
  std::map<std::string, st_device_task*> m_bussTasks;
  // A link's entry keeps a reference to it: an entry left by a link that
  // has gone never passes for one of a new connection at its address.
  struct link_entry {
    st_device_task* task;
    COMMON::conn_ref conn;
  };
  std::map<COMMON::connObj*, link_entry> m_connTasks;
  // Task lock held: the task bound to `conn`, a connection alive now; null
  // when none is.
  st_device_task* linked_task_locked(COMMON::connObj* conn) const;
  std::map<std::string, st_device_task*> m_guidTasks;

  // ---- Live video and capture ----
  // The task `task` if it is live and `conn` is one of its media links
  // (with the fields the frame callback needs); null otherwise.
  task_ptr bound_task(COMMON::connObj* conn, const st_device_task* task, int* channel);
  // Finds the task of `buss`, sets its conn and enters conn -> task, in one
  // step under the task lock; null when there is no such task.
  task_ptr bind_link(const std::string& buss, COMMON::connObj* conn);
  void send_signal(const std::string& packet, const char* what);

  std::mutex m_frameLock;  // the two counters
  std::int32_t m_frameCount = 0;
  std::int32_t m_frameBytes = 0;  // wraps around
  std::mutex m_cmdLock;           // serialises OpenStreamCmd
  std::atomic<int> m_captureChannel{0};
  std::atomic<int> m_captureValue{0};
  std::atomic<int> m_captureExtra{0};  // section 32 of the capture link; not used

  // ---- Two-way talk ----
  std::string talk_cmd_body(const st_device_task& task, int open);
  // The audio link of a live task, or null (no such task, no link yet, or
  // the link has gone).
  boost::shared_ptr<COMMON::connObj> audio_link(const void* handle);
  int send_audio(COMMON::connObj* conn, const unsigned char* data, int len);
  // Taken exclusively by push, pop and stop alike.
  std::shared_mutex m_audioLock;
  std::list<FRAME_AUDIO_S> m_audioFrames;
  // ---- File and snapshot download ----
  int start_download(int business, const char* sessionId, const char* fileName, int exParam,
                     bool commandOnly, void*& handle);
  void close_download(void* handle, int business);
  // bound_task for the data path: the task and its business in one look.
  task_ptr bound_business(COMMON::connObj* conn, const st_device_task* task, int& business);
  std::atomic<long long> m_fileSize{0};
  std::atomic<std::uint64_t> m_shortDataPackets{0};
  // ---- Device control, configuration, serial data ----
  // Waits under `lk` (on m_answerLock) until `answered` or the library's
  // clock passes `deadline`; true when answered.
  bool wait_answer(std::unique_lock<std::mutex>& lk, const bool& answered,
                   const boost::posix_time::ptime& deadline);
  static boost::posix_time::ptime answer_deadline(int waits);
  int send_config(int type, const st_device_config* request);
  int send_now(const std::string& packet, const char* what);
  // Host thread: sends a colour request (C722/C723) with its answer slots
  // cleared and waits for the answer; returns with `lk` holding m_answerLock
  // and the slots filled, or ERR_NO_ANSWER.
  int colour_exchange(const std::string& body, const char* what, std::unique_lock<std::mutex>& lk);
  // Loop thread: section 28 of a result answer into `result` (a slot below)
  // and the waiter woken; an answer without it is logged and dropped.
  void take_result_answer(vek::net::ARP_tag* record, dev_msg_sections& sections, const char* what,
                          int& result, bool& answered);
  // The answer slots, written by the loop threads and read by the waiting
  // host thread, all under m_answerLock; m_answerCv wakes the waiter.
  std::mutex m_answerLock;
  std::condition_variable m_answerCv;
  bool m_ctrlAnswered = false;
  int m_ctrlResult = 0;
  int m_colourValues[5] = {0, 0, 0, 0, 0};
  bool m_colourAnswered = false;
  int m_colourResult = 0;
  std::unique_ptr<st_device_config> m_configAnswer;  // null until the first answer
  bool m_configAnswered = false;
};

// Media time stamp: local calendar time read as UTC, in microseconds, with
// the millisecond part of get_tick_count. Throws std::runtime_error when the
// local conversion fails.
long long get_time_stamp();
// Milliseconds since 1970-01-01 UTC from the time of day.
long long get_tick_count();
// Size of a local file; 0 when it cannot be read.
long long GetFileSize(const char* path);

}  // namespace device
}  // namespace vek
