#pragma once
// vek::device::NetManager: the connection dispatcher. It owns the event-loop
// pool and the TCP server (server mode) or the outgoing links (client mode,
// port 0), keeps one stream reassembler per connection, turns connection
// events and cut units into message records (vek::net::ARP_tag) and hands
// each record to its connection's handler: the registry's message dispatch
// for server connections, the link's own handler for outgoing links. It also
// sends packets for the sessions and closes connections.
//
// Ownership: the control object holds the main instance by counted pointer
// (direct mode makes client-mode instances of its own). The dispatcher owns
// its pool, server, links, reassemblers and every record it makes. Records
// a handler is given stay valid until the handler hands them back with
// NetComplete / NetCancel or closes their connection with CloseConn.
//
// Frames: a media frame that starts at a unit boundary is copied from the
// read straight into its record as its bytes arrive (the connection's slot
// holds the record until the frame is whole); everything else goes through
// the reassembler. Either way the records, their bytes and their order are
// the reassembler's. Record blocks of media frames are reused on the thread
// that frees them (a few per thread).
//
// Record lifetime during dispatch: while a record waits in a dispatch list
// (the records cut from one read, or a connection event's record), handing
// it back or closing its connection only marks it released; the dispatch
// loop skips released records and frees them once the loop is done, so a
// handler that closes its connection never leaves the loop holding a freed
// record, and every record is freed exactly once.
//
// Thread safety: OnEventCB and DoRecv run on a connection's strand (one at a
// time per connection). SendDataEx, SendPackage, SendData, NetComplete,
// NetCancel, CloseConn, GetProc, InitEx and UninitEx may be called from any
// thread, also from inside a handler. Uninit and the destructor are called
// by the owner, never on a loop or link thread. Handlers are called with no
// dispatcher lock held.
//
// Locks: the analyser lock is split by connection address into shards, each
// a reader/writer lock that lets a waiting writer in first; a shard's lock
// is taken shared to find a connection (feeding, sending) and exclusively
// to add or remove one. Each connection's reassembler has a feed lock of its
// own, so connections are fed and cut in parallel; a removed reassembler is
// marked gone under its feed lock, after which nothing more is cut from it.
// The records are spread over shards by address, each with its own lock.
// Order: an analyser shard lock, then a feed lock, then a record shard lock;
// the link lock is never held with any of them. All may be taken under the
// registry lock and a session's task lock, never the reverse.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "codec/dev_msg.h"
#include "devlink/vek_netdevice.h"
#include "dispatch/ARP_tag.h"
#include "dispatch/netclient.h"
#include "net/conn_ref.h"
#include "net/io_service_pool.h"
#include "net/rw_mutex.h"
#include "net/send_budget.h"

namespace COMMON {
class connObj;
class tcpServer;
}  // namespace COMMON
namespace VEK_Device {
class DeviceMsgAnaly;
}

namespace vek {
namespace device {

// Parameters of one outgoing link.
struct ST_NET_CONFIGEX_tag {
  char szIp[30];
  int nPort;
  NET_RECORD_PROC fnProc;
};

class NetManager {
 public:
  static constexpr int kPoolSize = 10;
  static constexpr int kAnalyserRequest = 4096;
  // Largest media frame taken straight from the reads into its record.
  static constexpr long long kDirectFrameMax = 1 << 20;

  // Server mode (port not 0) starts the pool and the server; throws when the
  // port cannot be bound (nothing is left running then). serverProc replaces
  // the registry's message dispatch as the handler of server connections
  // (tests drive the dispatcher on its own this way).
  explicit NetManager(VEK_Device::sdk::st_work_param& param, NET_RECORD_PROC serverProc = nullptr);
  virtual ~NetManager();

  NetManager(const NetManager&) = delete;
  NetManager& operator=(const NetManager&) = delete;

  int Init();
  // `conn` (when not null) receives the new link's connection, which
  // exists before the connect completes.
  int InitEx(ST_NET_CONFIGEX_tag* config, COMMON::connObj** conn = nullptr);
  int Uninit();
  int UninitEx();
  // Empties the record handler of that one link only.
  int UninitEx(COMMON::connObj* conn);

  int OnEventCB(COMMON::connObj* conn, int event, unsigned char* data, int len);
  int DoRecv(COMMON::connObj* conn, unsigned char* data, int len);
  NET_RECORD_PROC GetProc(COMMON::connObj* conn);

  // ERR_NOT_FOUND when the connection is unknown (or gone), else the
  // connection's SendData result.
  int SendDataEx(COMMON::connObj* conn, const char* data, int len);
  // Up to three attempts while the queue is full, each followed by a 300 ms
  // pause with no dispatcher lock held: 0, ERR_SEND_FAILED after the third,
  // or at once ERR_NOT_FOUND (unknown or stopped connection) or the
  // connection's other refusal.
  int SendPackage(vek::net::ARP_tag* record);
  int SendData(vek::net::ARP_tag* record);
  // Hands a record back. A record the dispatcher does not hold is ignored.
  int NetComplete(vek::net::ARP_tag* record);
  int NetCancel(vek::net::ARP_tag* record);
  // Server mode: releases the record, stops its connection (no closed event
  // follows), releases the connection's other records and its reassembler.
  // Client mode: stops and removes the record's link.
  int CloseConn(vek::net::ARP_tag* record);

  // The most bytes all server connections together hold queued for
  // sending; a send past it is refused with ERR_SEND_QUEUE_FULL. Any thread.
  void SetSendQueueLimit(long long bytes) { m_budget->set_limit(bytes); }
  long long GetSendQueueLimit() const { return m_budget->limit(); }
  // Bytes queued for sending on the server's connections now.
  long long GetSendQueued() const { return m_budget->queued(); }

  // The port the server listens on; 0 in client mode.
  unsigned short GetLocalPort() const;
  // Records made and not yet freed (tests and diagnostics).
  std::size_t GetRecordCount();
  // Connection objects the server holds, stopped ones waiting out their
  // grace included; 0 in client mode (tests and diagnostics).
  std::size_t GetServerConnCount() const;

 private:
  struct record_entry {
    COMMON::connObj* conn;
    bool in_dispatch;  // in a dispatch list: release only marks it
    bool released;
  };
  struct pending_record {
    vek::net::ARP_tag* record;
    dev_msg_sections sections;
  };
  // One connection's reassembler and what guards it.
  struct analyser_slot {
    // The connection the slot is for: a slot left by a connection that has
    // gone is never taken for a new one's at the same address.
    COMMON::conn_ref conn;
    std::mutex feed;  // everything below
    std::unique_ptr<VEK_Device::DeviceMsgAnaly> analyser;
    bool gone = false;  // taken out of the map: nothing more is cut
    // A media frame taken straight into its record (DoRecv): the record
    // being filled and how much it holds, or a dropped frame's bytes still
    // to come.
    vek::net::ARP_tag* building = nullptr;
    int filled = 0;
    long long skipping = 0;
    // Bytes still to come of the media frame whose start the reassembler
    // holds; 0 when it holds none or something else.
    long long ring_need = 0;
    analyser_slot() = default;
    analyser_slot(const analyser_slot&) = delete;
    analyser_slot& operator=(const analyser_slot&) = delete;
    ~analyser_slot();  // frees a record still being filled
  };
  typedef std::shared_ptr<analyser_slot> slot_ptr;
  typedef std::unordered_map<vek::net::ARP_tag*, record_entry> record_map;
  struct record_shard {
    std::mutex lock;
    record_map records;
  };
  struct analyser_shard {
    vek::rw_mutex lock;  // shared around lookups and sends
    std::unordered_map<COMMON::connObj*, slot_ptr> slots;
  };
  static constexpr std::size_t kRecordShards = 64;
  static constexpr std::size_t kAnalyserShards = 64;

  static vek::net::ARP_tag* make_record(COMMON::connObj* conn, int cmd, int kind,
                                        const char* data, int len);
  // A record with room for `len` bytes of data (terminated, not filled).
  static vek::net::ARP_tag* alloc_record(COMMON::connObj* conn, int cmd, int kind, int len);
  // Feed lock held for all three. feed: cuts a read into records, false
  // for a stream the reassembler cannot cut. take_media_frames: media
  // frames at a unit boundary (the reassembler holding nothing) straight
  // into their records; advances data / len past what it took. cut_units:
  // what the reassembler can cut now.
  bool feed(COMMON::connObj* conn, analyser_slot& slot, const char* data, int len,
            std::vector<pending_record>& list);
  void take_media_frames(COMMON::connObj* conn, analyser_slot& slot, const char*& data, int& len,
                         std::vector<pending_record>& list);
  bool cut_units(COMMON::connObj* conn, analyser_slot& slot, std::vector<pending_record>& list);
  static void free_record(vek::net::ARP_tag* record);
  record_shard& shard_of(const vek::net::ARP_tag* record);
  analyser_shard& shard_of(const COMMON::connObj* conn);
  void add_record(vek::net::ARP_tag* record, COMMON::connObj* conn, bool inDispatch);
  // Shard lock held: frees the record now, or marks it when in dispatch.
  static void release_locked(record_map& records, record_map::iterator it);
  // Releases every record of the connection (marks those in dispatch).
  void release_conn_records(COMMON::connObj* conn);
  slot_ptr find_slot(COMMON::connObj* conn);
  // Shard lock held: `conn` (alive) has its slot in the shard.
  static bool slot_in(const analyser_shard& shard, const COMMON::connObj* conn);
  // Takes the connection's reassembler out of the map and marks it gone;
  // null when it has none. Called with no dispatcher lock held.
  slot_ptr remove_slot(COMMON::connObj* conn);
  // Hands each record to the connection's handler, skipping released ones,
  // then frees the released ones.
  void dispatch(COMMON::connObj* conn, std::vector<pending_record>& list);
  void on_connected(COMMON::connObj* conn);
  void on_closed(COMMON::connObj* conn);
  // Stops a connection the dispatcher gives up on (its handler failed) and
  // reports it as closed, so its device goes offline as on a real close.
  void abandon_conn(COMMON::connObj* conn);

  VEK_Device::sdk::st_work_param m_param;
  const int m_clientMode;
  NET_RECORD_PROC m_serverProc;
  const std::shared_ptr<COMMON::send_budget> m_budget = std::make_shared<COMMON::send_budget>();
  boost::shared_ptr<COMMON::tcpServer> m_server;
  COMMON::io_service_pool m_pool;
  bool m_uninited = false;

  std::mutex m_linkLock;  // m_links
  std::map<COMMON::connObj*, std::unique_ptr<netclient>> m_links;

  analyser_shard m_analysers[kAnalyserShards];  // the analyser lock, split
  record_shard m_shards[kRecordShards];
};

// Transport callback of every connection a dispatcher owns; `user` is the
// dispatcher's address.
int FunEventCB(COMMON::connObj* conn, int event, unsigned char* data, int len, long long user);

}  // namespace device
}  // namespace vek
