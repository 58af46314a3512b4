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
// Frames: a media frame that lies whole in a read is handed to its handler
// where it lies, in the connection's read buffer; one that does not gets a
// record of its size, which takes the bytes already read, and the rest of
// it is read straight into that record (the connection asks its slot,
// read_target). A text unit at a unit boundary is copied once, from the
// read into its record; everything else goes through the reassembler.
// Either way the records, their bytes and their order are the
// reassembler's. Record blocks of media frames are reused on the thread
// that frees them (a few per thread).
//
// Record lifetime: the records cut from one read, or a connection event's
// record, wait in a dispatch list on the connection's strand and are in no
// shared map: handing one back (NetComplete, on the dispatching thread)
// or closing its connection while it waits only marks it; the dispatch loop
// skips those and frees them once the loop is done. A record its handler
// has not handed back by then is kept: its bytes are copied out of the
// read buffer, and it goes into the record map (sharded by address) until
// it is handed back, its connection is closed, or Uninit. So every record
// is freed exactly once, and no lock is taken per frame.
//
// Thread safety: OnEventCB and DoRecv run on a connection's strand (one at a
// time per connection). SendDataEx, SendPackage, SendData, NetComplete,
// NetCancel, CloseConn, GetProc, InitEx and UninitEx may be called from any
// thread, also from inside a handler; a record being dispatched is handed
// back by its handler on the dispatching thread, or after the handler
// returned. Uninit and the destructor are called by the owner, never on a
// loop or link thread. Handlers are called with no dispatcher lock held.
//
// Locks: the analyser lock is split by connection address into shards, each
// a reader/writer lock that lets a waiting writer in first; a shard's lock
// is taken shared to find a connection (sending, closing) and exclusively
// to add or remove one; reads find their slot through the connection. Each
// connection's reassembler has a feed lock of its own, so connections are
// fed and cut in parallel; a removed reassembler is marked gone under its
// feed lock, after which nothing more is cut from it. The kept records are
// spread over shards by address, each with its own lock. Order: an
// analyser shard lock, then a feed lock, then a record shard lock; the link
// lock is never held with any of them. All may be taken under the registry
// lock and a session's task lock, never the reverse.

#include <atomic>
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
#include "net/read_target.h"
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
  // Event loops of the server: the settings file's "Devlink.Event Loops",
  // else default_loops(); at most kMaxLoops.
  static constexpr int kMaxLoops = 64;
  // One loop per processor this process may run on, from 2 to 10: live
  // video needs about ten loops to keep up with a minimal server on a large
  // machine, while heartbeats cost less on fewer loops (a thread switch per
  // unit on ten against almost none on two), and loops beyond the
  // processors only add switches.
  static constexpr int kMinDefaultLoops = 2;
  static constexpr int kMaxDefaultLoops = 10;
  static int default_loops();
  static constexpr int kAnalyserRequest = 4096;
  // Largest media frame taken straight from the reads into its record.
  static constexpr long long kDirectFrameMax = 1 << 20;

  // Server mode (port not 0): serverProc handles the records of every server
  // connection (the registry's message dispatch, wired by its owner; none:
  // each record is handed back at once). With `start` the pool and the
  // server start here; else Init starts them once the owner has wired what
  // the handler needs. The server runs `loops` event loops (<= 0:
  // default_loops()). Throws when the port cannot be bound (nothing is left
  // running then).
  explicit NetManager(VEK_Device::sdk::st_work_param& param, NET_RECORD_PROC serverProc = nullptr,
                      bool start = true, int loops = 0);
  virtual ~NetManager();

  NetManager(const NetManager&) = delete;
  NetManager& operator=(const NetManager&) = delete;

  int Init();
  // Event loops of the server (diagnostics, tests).
  int GetLoopCount() const { return m_loops; }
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
  // What the connection is bound to (the registry's entry of it): every
  // record cut from it from now on carries it (ARP_tag::pBinding), kept
  // alive until that record's dispatch ends, so its handler finds it
  // without a search. On the connection's strand (inside one of its
  // records' handlers).
  void Bind(COMMON::connObj* conn, std::shared_ptr<const void> binding);

  // ERR_NOT_FOUND when the connection is unknown (or gone), else the
  // connection's SendData result.
  int SendDataEx(COMMON::connObj* conn, const char* data, int len);
  // The same for bytes written from `owner`'s memory (connObj::SendShared).
  int SendSharedEx(COMMON::connObj* conn, std::shared_ptr<const void> owner, const char* data, int len);
  // Up to three attempts while the queue is full, each followed by a 300 ms
  // pause with no dispatcher lock held: 0, ERR_SEND_FAILED after the third,
  // or at once ERR_NOT_FOUND (unknown or stopped connection) or the
  // connection's other refusal.
  // It sleeps: for host threads only, never from a handler on a loop (the
  // library's own sends use SendDataEx and timers).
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

 public:
  // The records made and not yet freed, counted on cache lines of their own
  // by thread, so that threads making records never share one.
  static constexpr std::size_t kLiveCells = 32;
  struct live_count {
    struct alignas(64) cell {
      std::atomic<long long> n{0};
    };
    cell cells[kLiveCells];
  };

 private:
  // `send` under the connection's shard, if the dispatcher serves it.
  template <typename Send>
  int send_served(COMMON::connObj* conn, int len, Send&& send);

  // Where a record stands (ARP_tag::nHeld): being dispatched, handed back
  // while being dispatched, or kept by its handler (in the record map).
  enum : int { kForeign = 0, kInDispatch = 1, kReleased = 2, kKept = 3 };
  struct record_entry {
    COMMON::connObj* conn;
  };
  struct pending_record {
    vek::net::ARP_tag* record;
    dev_msg_sections sections;
  };
  // One connection's reassembler and what guards it; also what the
  // connection asks where the first bytes of each read go.
  struct analyser_slot final : COMMON::read_target {
    explicit analyser_slot(NetManager& owner);
    analyser_slot(const analyser_slot&) = delete;
    analyser_slot& operator=(const analyser_slot&) = delete;
    ~analyser_slot();  // frees a record still being filled

    // Connection's strand: the rest of the frame being filled, while it
    // is; then the filled frame goes to its handler.
    std::size_t read_into(COMMON::connObj* conn, char*& where) override;
    void read_filled(COMMON::connObj* conn, std::size_t n) override;

    NetManager& net;
    // The connection the slot is for: a slot left by a connection that has
    // gone is never taken for a new one's at the same address.
    COMMON::conn_ref conn;
    std::mutex feed;  // everything below
    std::unique_ptr<VEK_Device::DeviceMsgAnaly> analyser;
    // Taken out of the map: nothing more is cut, and records of it still
    // waiting in a dispatch list are not handed out.
    std::atomic<bool> gone{false};
    // A media frame taken straight into its record: the record being
    // filled and how much it holds, or a dropped frame's bytes still to
    // come.
    vek::net::ARP_tag* building = nullptr;
    int filled = 0;
    long long skipping = 0;
    // Bytes still to come of the media frame whose start the reassembler
    // holds; 0 when it holds none or something else.
    long long ring_need = 0;
    // The registry's binding of the connection (Bind); strand only.
    std::shared_ptr<const void> binding;
  };
  typedef std::shared_ptr<analyser_slot> slot_ptr;
  typedef std::unordered_map<vek::net::ARP_tag*, record_entry> record_map;
  struct alignas(64) record_shard {
    std::mutex lock;
    record_map records;
  };
  struct alignas(64) analyser_shard {
    vek::rw_mutex lock;  // shared around lookups and sends
    std::unordered_map<COMMON::connObj*, slot_ptr> slots;
  };
  static constexpr std::size_t kRecordShards = 64;
  static constexpr std::size_t kAnalyserShards = 64;

  vek::net::ARP_tag* make_record(COMMON::connObj* conn, int cmd, int kind, const char* data, int len);
  // A record with room for `len` bytes of data (terminated, not filled);
  // counted in GetRecordCount now or, for a frame still filling, when it
  // is whole (count_in).
  vek::net::ARP_tag* alloc_record(COMMON::connObj* conn, int cmd, int kind, int len, bool counted = true);
  // A record whose data are `len` bytes at `data` (not copied: they stay
  // valid until the dispatch of the read ends).
  vek::net::ARP_tag* borrow_record(COMMON::connObj* conn, int cmd, int kind, const char* data, int len);
  // A new record block counts in this dispatcher's records.
  void count_in(char* block);
  void count_in(vek::net::ARP_tag* record);
  // Feed lock held for all three. feed: cuts a read into records, false
  // for a stream the reassembler cannot cut. take_in_place: the units at a
  // unit boundary (the reassembler holding nothing): whole media frames
  // handed out where they lie, text units copied once into their records,
  // a frame that is not whole yet into its record as its bytes come;
  // advances data / len past what it took. cut_units: what the reassembler
  // can cut now.
  bool feed(COMMON::connObj* conn, analyser_slot& slot, const char* data, int len,
            std::vector<pending_record>& list);
  void take_in_place(COMMON::connObj* conn, analyser_slot& slot, const char*& data, int& len,
                     std::vector<pending_record>& list);
  bool cut_units(COMMON::connObj* conn, analyser_slot& slot, std::vector<pending_record>& list);
  // A text unit cut: the reassembler learns the id and link kind of a
  // registration, a media link reads into a larger buffer.
  void note_unit(COMMON::connObj* conn, analyser_slot& slot, int kind, const char* unit,
                 const dev_msg_sections& sections);
  static void free_record(vek::net::ARP_tag* record);
  record_shard& shard_of(const vek::net::ARP_tag* record);
  analyser_shard& shard_of(const COMMON::connObj* conn);
  // Releases every kept record of the connection.
  void release_conn_records(COMMON::connObj* conn);
  slot_ptr find_slot(COMMON::connObj* conn);
  // The connection's slot, found through the connection (strand only).
  static analyser_slot* slot_of(COMMON::connObj* conn);
  // Shard lock held: `conn` (alive) has its slot in the shard.
  static bool slot_in(const analyser_shard& shard, const COMMON::connObj* conn);
  // Takes the connection's reassembler out of the map and marks it gone;
  // null when it has none. Called with no dispatcher lock held.
  slot_ptr remove_slot(COMMON::connObj* conn);
  // Hands each record to the connection's handler, skipping released ones
  // and, once the slot is gone, the rest; then frees the records handed
  // back and keeps the others in the record map (copying a frame's bytes
  // out of the read buffer first).
  void dispatch(COMMON::connObj* conn, std::vector<pending_record>& list, analyser_slot* slot);
  void on_connected(COMMON::connObj* conn);
  void on_closed(COMMON::connObj* conn);
  // Stops a connection the dispatcher gives up on (its handler failed) and
  // reports it as closed, so its device goes offline as on a real close.
  void abandon_conn(COMMON::connObj* conn);

  VEK_Device::sdk::st_work_param m_param;
  const int m_clientMode;
  const int m_loops;
  NET_RECORD_PROC m_serverProc;
  const std::shared_ptr<COMMON::send_budget> m_budget = std::make_shared<COMMON::send_budget>();
  boost::shared_ptr<COMMON::tcpServer> m_server;
  COMMON::io_service_pool m_pool;
  bool m_uninited = false;

  std::mutex m_linkLock;  // m_links
  std::map<COMMON::connObj*, std::unique_ptr<netclient>> m_links;

  analyser_shard m_analysers[kAnalyserShards];  // the analyser lock, split
  record_shard m_shards[kRecordShards];         // the records handlers keep
  live_count m_live;
};

// Transport callback of every connection a dispatcher owns; `user` is the
// dispatcher's address.
int FunEventCB(COMMON::connObj* conn, int event, unsigned char* data, int len, long long user);

}  // namespace device
}  // namespace vek
