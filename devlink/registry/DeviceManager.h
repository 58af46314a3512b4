#pragma once
// vek::device::DeviceManager: the registry of device sessions. It maps device
// identifiers to sessions, connections to what the registry knows about them
// and host handles to the sessions that own them; forwards the host's
// requests to the sessions; keeps the media address and port announced to
// devices and the registry-wide subscriptions; runs the liveness thread; and
// receives every record of a server connection (ARP_PROC / DoProc).
//
// Ownership: the control object holds the one instance by counted pointer;
// callers that use it for a while take a copy. The device map owns the
// sessions (counted pointers); lookups hand out copies, so a session stays
// alive while a caller uses it. Connection keys are never dereferenced; each
// entry holds a reference to its connection, so an entry left by a
// connection that has gone never passes for one of a new connection at the
// same address.
//
// Thread safety: every operation may be called from any thread: host threads
// (the C interface), loop threads (DoProc), the liveness thread and executor
// threads. The registry lock guards the three maps and is never held while a
// host callback runs or while a session operation forwarded from the host
// runs; it is taken before a session's task lock and the dispatcher's locks,
// never after. stopwork is called by the owner, not on the liveness thread
// (there it fails with the thread library's resource-deadlock error).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "codec/dev_msg.h"
#include "devlink/vek_netdevice.h"
#include "net/conn_ref.h"
#include "session/host_callbacks.h"
#include "session/session_port.h"
#include "session/upgrade_image.h"
namespace vek {
namespace net {
struct ARP_tag;
}
}  // namespace vek

namespace vek {
namespace device {

class CDevice;
class NetManager;
struct st_device_task;

// What the registry knows about a connection (copied by value).
struct st_device_buss {
  COMMON::conn_ref conn;                // the connection the entry is for
  boost::shared_ptr<CDevice> spDevice;  // null until the connection registers
  st_device_task* pTask = nullptr;      // a media connection's task (a key: check before use)
  boost::posix_time::ptime tmUpdate;    // entry made / last media heartbeat; not-a-date-time when absent
};

class DeviceManager {
 public:
  // Copies the record and starts the liveness thread (throws when it
  // cannot). Events and frames go to `host`; without one, to the callbacks
  // of the record (a registry of its own, as a test makes it).
  explicit DeviceManager(const VEK_Device::sdk::st_work_param& param,
                         std::shared_ptr<host_callbacks> host = nullptr);
  virtual ~DeviceManager();

  // The dispatcher of the server's connections, which this registry closes
  // and sends through: given by the owner before the server accepts and
  // taken back (null) once no thread runs library code any more.
  void attach(const boost::shared_ptr<NetManager>& net);
  // The port every session of this registry is made with.
  session_port& port();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // ---- Sessions, connections, handles -------------------------------------
  boost::shared_ptr<CDevice> get_device(const std::string& id);
  bool DevIsExist(const std::string& id);
  boost::shared_ptr<CDevice> create_device(const std::string& id);
  boost::shared_ptr<CDevice> get_or_create_device(const std::string& id);
  void delete_device(const std::string& id);
  boost::shared_ptr<CDevice> get_device_by_buss(const void* handle);
  void build_buss_device_map(const void* handle, const boost::shared_ptr<CDevice>& device);
  void delete_buss_device_map(const void* handle);
  // The entry of `conn`, a connection alive now (one whose record is being
  // dispatched, or held by a counted pointer); an entry left by a
  // connection that has gone is none.
  st_device_buss get_device_by_conn(COMMON::connObj* conn);
  // New entry; replaces one without session or one left by a connection
  // that has gone; an entry of this connection with a session stays.
  // `conn` is alive now; the entry records it.
  void build_conn_device_map(COMMON::connObj* conn, st_device_buss record);
  void delete_conn_device_map(COMMON::connObj* conn);
  void update_sendhearttme(COMMON::connObj* conn, const boost::posix_time::ptime& when);
  void reset();
  std::size_t GetConnCount();  // diagnostics and tests
  // Sessions in the registry, and those of them online (diagnostics).
  void CountSessions(std::size_t& known, std::size_t& online);

  // ---- Parameters and flags -----------------------------------------------
  int SetMediaParam(const char* address, int port);
  // address: at least 20 bytes; the first 20 are cleared, then the address
  // (at most 19 characters) is copied.
  int GetMediaParam(char* address, int* port);
  std::string GetMediaIp();
  int GetMediaPort() const { return m_mediaPort; }
  std::string GenerateSessionid();
  int SetUserData(const char* id, long long user);
  // Null or empty id: the registry-wide flag; else that session's own flag.
  int GetGps(const char* id, bool on);
  int GetAlarm(const char* id, bool on);
  bool IsSubscribeAlarm() const { return m_subscribeAllAlarms; }
  bool IsReportAllGps() const { return m_reportAllGps; }
  // Keeps the flag, address, port and user; the password is not kept.
  int Login(const char* address, int port, const char* user, const char* password, int reserved);
  int Logout();
  bool IsLoggedIn() const { return m_login.on; }

  // ---- Forwarded by handle ------------------------------------------------
  int GetHandleParam(void* handle, char* text);
  int SetHandleParam(void* handle, const char* text);

  // ---- Status reports, by device id --------------------------------------
  // The session's last decoded input/output values (null outputs are left
  // out); ERR_NOT_FOUND when no session has that id.
  int GetIoStatus(const char* id, unsigned int* inStatus, int* inCount, unsigned int* outStatus,
                  int* outCount);
  // Sends the status request (C588); the send result, or ERR_NOT_FOUND.
  int RequestDeviceInfo(const char* id);

  // ---- Live video and capture (DeviceManager_video.cpp) -------------------
  // By device id, creating the session when missing (a null id is refused
  // with ERR_INVALID_PARAM); OpenStream and Capture enter the returned
  // handle. By handle: an unknown one is ERR_NOT_FOUND for PTZ; the closes
  // return 0 and forget the handle in any case.
  int OpenStream(const char* id, int channel, int streamType, void*& handle);
  int OpenStreamCmd(const char* sessionId, const char* id, int channel, int streamType,
                    void*& handle);
  int CloseStream(void* handle);
  int PtzCtrlOnStream(void* handle, int command, int speed, int parameter);
  int Capture(const char* id, int channel, void*& handle);
  int CaptureCmd(const char* sessionId, const char* id, int channel, void*& handle);
  int CloseCapture(void* handle);

  // ---- Record search and replay (DeviceManager_search.cpp) ----------------
  // By device id, creating the session when missing (a null id is refused
  // with ERR_INVALID_PARAM); Query and ReplayStart enter the returned
  // handle. The closes return 0 and forget the handle unless it is a live
  // task of another business.
  int Query(const char* id, int fileType, const char* beginTime, const char* endTime, int channel,
            void*& handle);
  int QueryCmd(const char* sessionId, const char* id, int fileType, const char* beginTime,
               const char* endTime, int channel, void*& handle);
  int CloseQuery(void* handle);
  int ReplayStart(const char* id, int channel, const char* fileName, int param1, int param2,
                  int param3, void*& handle);
  int ReplayStartCmd(const char* sessionId, const char* id, int channel, const char* fileName,
                     int param1, int param2, int param3, void*& handle);
  int ReplayStop(void* handle);
  // ---- Two-way talk (DeviceManager_talk.cpp) ------------------------------
  // By device id, creating the session when missing (a null id is refused
  // with ERR_INVALID_PARAM); TalkStart enters the returned handle. By
  // handle: TalkSend returns the session's result (0 for an unknown
  // handle); TalkStop returns 0 and forgets the handle unless it names
  // another business's live task.
  int TalkStart(const char* id, int channel, void*& handle);
  int TalkStartCmd(const char* sessionId, const char* id, int channel, void*& handle);
  int TalkSend(void* handle, int a, const unsigned char* data, int len);
  int TalkStop(void* handle);
  // ---- File and snapshot download (DeviceManager_download.cpp) ------------
  // By device id: an existing session only (ERR_NOT_FOUND otherwise), but
  // DownloadFile2 creates it; a null id is ERR_INVALID_PARAM. The plain
  // forms enter the returned handle. The closes return 0 and forget the
  // handle once its task is gone.
  int DownloadSnap(const char* id, const char* fileName, void*& handle);
  int DownloadSnapCmd(const char* sessionId, const char* id, const char* fileName, void*& handle);
  int DownloadFile(const char* id, const char* fileName, void*& handle);
  int DownloadFile2(const char* id, const char* fileName, void*& handle);
  int DownloadFileEx(const char* id, const char* fileName, int exParam, void*& handle);
  int DownloadFileCmd(const char* sessionId, const char* id, const char* fileName, void*& handle);
  int CloseDownloadSnap(void* handle);
  int CloseDownloadFile(void* handle);
  // ---- Device control, configuration, serial data (DeviceManager_control.cpp)
  // By device id, an existing session only: ERR_NOT_FOUND for an unknown or
  // null id; else the session's result. Host threads; the synchronous ones
  // wait in the session with no registry lock held.
  int PtzCtrl(const char* id, int channel, int command, int speed, int parameter);
  int Ctrl(const char* id, int code);
  int GetColourParam(const char* id, int channel, int& v1, int& v2, int& v3, int& v4, int& v5);
  int SetColourParam(const char* id, int channel, int v1, int v2, int v3, int v4, int v5);
  int TranConfig(const char* id, int type, const st_device_config* request,
                 st_device_config* answer);
  int TranConfigExx(const char* id, int type, const st_device_config* request);
  int SendData2CommonPort_Transparent(const char* id, const unsigned char* data, int len);
  // ---- Firmware upgrade (DeviceManager_upgrade.cpp) -----------------------
  // By device id, creating the session when missing (a null id is refused
  // with ERR_INVALID_PARAM); UpgradeStart enters the returned handle.
  // UpgradeStop: the session's stop when the handle names one (it may wait
  // for the sender), then the handle is forgotten unless it names another
  // business's live task; 0.
  int UpgradeStart(const char* id, const char* path, const char* text, void*& handle);
  int UpgradeStartCmd(const char* sessionId, const char* id, const char* path, const char* text,
                      void*& handle);
  int UpgradeStop(void* handle);
  // Uninit: every session's upgrade sender is told to stop and waited for.
  void stop_upgrades();

  // ---- LAN search (DeviceManager_lansearch.cpp) ---------------------------
  // Where the search packet and direct PTZ datagrams go from and to: the
  // broadcast address (dotted IPv4) and the local UDP port (0: any free
  // one). Process-wide, kept across Init and Uninit; 192.168.1.255 and 7777
  // until set. ERR_INVALID_PARAM for other text or a port outside 0..65535.
  static int SetSearchParam(const char* broadcastAddress, int localPort);
  // One C720 to the broadcast address at `port`, then every answer cut from
  // the datagrams on the search thread becomes event 23. ERR_SEND_FAILED,
  // nothing running, when the local port cannot be bound (also while a
  // search runs). StopSearch ends it (0); on the search thread itself it
  // only asks the search to end, which the next Search, StopSearch or the
  // teardown completes.
  int Search(int port);
  int StopSearch();
  // The 32-byte search packet for local time `t`.
  static std::string search_packet(const std::tm& t);
  // ---- Direct mode (DeviceManager_direct.cpp) ----------------------------
  // An address of 20 characters or more, or a port outside 1..65535:
  // ERR_INVALID_PARAM. A link that is not up within the wait is closed and
  // the open fails with ERR_NO_ANSWER (handle unwritten). Opening a stream
  // whose link is up again returns its handle and sends nothing.
  int DirectOpenStream(const char* address, int port, int channel, int streamType, void*& handle);
  // Forgets the handle, closes the link, reports event 7 and removes the
  // session; 0, also for a handle that is no direct stream (then nothing).
  int DirectStopStream(void* handle);
  // One C1111 datagram from the search's local port: ERR_INVALID_PARAM for
  // an address that is not dotted IPv4 or a port outside 1..65535,
  // ERR_SEND_FAILED when the local port cannot be bound; else 0.
  int DirectPtzCtrl(const char* address, int port, int channel, int command, int speed,
                    int parameter);
  // Teardown (Uninit, destruction): stops a running search as StopSearch
  // does and every direct link, without events. Not on a link's or the
  // search's thread.
  void stop_lan();

  // ---- Message dispatch (DeviceManager_DoProc.cpp) -----------------------
  // Record handler of every server connection (the owner hands it to the
  // dispatcher).
  unsigned int DoProc(void* record, std::vector<st_dev_msg_str_section>& sections);

  // ---- Lifecycle ----------------------------------------------------------
  // Ends the liveness thread and waits for it.
  void stopwork();
  // One pass of the liveness thread's work on the calling thread (tests and
  // fuzzing, with the thread's own passes put off through the clock seam).
  void RunLivenessPass() { check_pass(); }

 private:
  struct login_record {
    std::atomic<bool> on{false};
    std::string address;  // guarded by m_paramLock
    uint16_t port = 0;
    std::string user;
  };

  void check_device();  // liveness thread body
  // Waits one liveness period; false once the stop flag is set.
  bool wait_period();
  void check_pass();
  // The connections due for their registration check (30 s after they
  // connected), closed when they have not registered.
  void close_stale_connections(long long nowUs);
  // The sessions due: a server heartbeat to the quiet, offline for the
  // silent (reported in the order of their ids), and each again at its
  // next due time.
  void visit_due_sessions(long long nowUs);

  // The liveness order: what is due when, in microseconds of the library's
  // clock, so a pass visits only what is due and not the whole fleet.
  // Guarded by m_dueLock, a leaf (nothing is called under it).
  std::mutex m_dueLock;
  std::multimap<long long, boost::weak_ptr<CDevice>> m_dueSessions;
  std::multimap<long long, COMMON::conn_ref> m_dueConns;
  long long m_lastPassUs = 0;  // the latest clock reading of a pass or a keying
  // Keys `device` at its due time (nothing while it is offline).
  void schedule(const boost::shared_ptr<CDevice>& device);

  // DoProc branches.
  void do_online(vek::net::ARP_tag* record);
  void do_offline(vek::net::ARP_tag* record);
  // True when the record was released by closing its connection.
  bool do_register(vek::net::ARP_tag* record, dev_msg_sections& sections);
  void do_answer(vek::net::ARP_tag* record, dev_msg_sections& sections);
  void do_media_offline(vek::net::ARP_tag* record);
  // Closes the connection of a refused registration (releasing the record)
  // and ends it as conn_ended does.
  void refuse_conn(NetManager& net, vek::net::ARP_tag* record);
  // A connection is gone: the sessions whose signalling connection it was
  // (the one bound to it, the one `named` by its last registration) go
  // offline, each with event 25; its entry is removed.
  void conn_ended(COMMON::connObj* conn, const std::string& named);
  // The connection is bound to a session already (signalling or link).
  bool registered(COMMON::connObj* conn);
  // A business link's registration (V102, V107, ...): the session of
  // section 3 lets `bind` find the task; the connection is then entered, or
  // closed when no task takes it. True when the record was released by
  // closing its connection.
  typedef st_device_task* (CDevice::*link_binder)(vek::net::ARP_tag*, dev_msg_sections&);
  bool do_link_registration(vek::net::ARP_tag* record, dev_msg_sections& sections,
                            link_binder bind);
  boost::shared_ptr<CDevice> device_of(vek::net::ARP_tag* record, const dev_msg_sections& sections);
  void raise_event(const std::string& text, int eventType);
  // The attached dispatcher, or null.
  NetManager* net() const { return m_netPtr.load(std::memory_order_acquire); }

  class registry_port;
  const std::shared_ptr<host_callbacks> m_host;
  std::unique_ptr<registry_port> m_port;
  // The upgrade files every session's sender shares (through the port).
  upgrade_image_cache m_upgradeImages;
  // Held for its lifetime while attached; read through m_netPtr, which the
  // liveness thread may do already while the owner attaches.
  boost::shared_ptr<NetManager> m_net;
  std::atomic<NetManager*> m_netPtr{nullptr};

  std::shared_mutex m_lock;  // the three maps
  // Hashed: looked up by id for every heartbeat of a fleet of thousands.
  std::unordered_map<std::string, boost::shared_ptr<CDevice>> m_devices;
  std::map<const void*, boost::shared_ptr<CDevice>> m_bussDevices;
  // A connection's entry: shared with the dispatcher, which hands it to
  // the handler of each record of a bound connection (ARP_tag::pBinding);
  // an entry replaced or removed is marked stale, and its holder looks the
  // connection up again.
  struct conn_entry {
    st_device_buss buss;  // tmUpdate: registry lock, or the connection's strand
    std::atomic<bool> stale{false};
  };
  std::unordered_map<COMMON::connObj*, std::shared_ptr<conn_entry>> m_conns;
  // Loop thread of `conn`, after its entry changed: its records carry the
  // entry from now on.
  void bind_conn(COMMON::connObj* conn);

  std::mutex m_paramLock;  // m_mediaIp, the login texts
  std::string m_mediaIp;
  std::atomic<int> m_mediaPort{0};
  const VEK_Device::sdk::st_work_param m_param;  // read by direct mode
  std::atomic<bool> m_reportAllGps{false};
  std::atomic<bool> m_subscribeAllAlarms{false};
  login_record m_login;

  // LAN search: its state, made by the first Search. m_searchLock is held
  // by Search and StopSearch (never on the search thread).
  struct lan_search;
  std::mutex m_searchLock;
  std::shared_ptr<lan_search> m_search;
  // Direct mode: the client-mode dispatcher of every direct link, made by
  // the first DirectOpenStream, held until stop_lan.
  std::mutex m_directLock;  // m_directNet
  boost::shared_ptr<NetManager> m_directNet;
  boost::shared_ptr<NetManager> direct_dispatcher();

  std::mutex m_stopLock;  // m_stop, wakes the liveness thread
  std::condition_variable m_stopWake;
  bool m_stop = false;
  boost::shared_ptr<boost::thread> m_liveness;
};

}  // namespace device
}  // namespace vek
