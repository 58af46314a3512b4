#include "dispatch/NetManager.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

#include "codec/json_text.h"
#include "codec/DeviceMsgAnaly.h"
#include "codec/media_packet.h"
#include "codec/str_format.h"
#include "devlink/vek_errors.h"
#include "net/connObj.h"
#include "net/lib_stats.h"
#include "net/tcpServer.h"
#include "net/timing.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using vek::net::ARP_tag;

namespace {

bool is_link_registration(int kind) {
  switch (kind) {
    case vek::net::EVENT_TYPE_MEDIA_REG:
    case vek::net::EVENT_TYPE_AUDIO_REG:
    case vek::net::EVENT_TYPE_SEARCH_REG:
    case vek::net::EVENT_TYPE_REPLAY_REG:
    case vek::net::EVENT_TYPE_SNAP_REG:
    case vek::net::EVENT_TYPE_DOWN_REG:
    case vek::net::EVENT_TYPE_UPGRADE_REG:
      return true;
    default:
      return false;
  }
}

void* as_ptr(const void* p) { return const_cast<void*>(p); }

}  // namespace

int FunEventCB(COMMON::connObj* conn, int event, unsigned char* data, int len, long long user) {
  auto* self = reinterpret_cast<NetManager*>(static_cast<std::intptr_t>(user));
  if (self == nullptr) return 0;
  try {
    return self->OnEventCB(conn, event, data, len);
  } catch (const std::exception& e) {
    VEK_LOG(1, "[devlink]NetManager::OnEventCB() - conn: 0x%p, event %d failed: %s", as_ptr(conn),
            event, e.what());
  } catch (...) {
    VEK_LOG(1, "[devlink]NetManager::OnEventCB() - conn: 0x%p, event %d failed", as_ptr(conn),
            event);
  }
  return 0;
}

int NetManager::default_loops() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                               : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(kMinDefaultLoops, std::min(n, kMaxDefaultLoops));
}

NetManager::NetManager(VEK_Device::sdk::st_work_param& param, NET_RECORD_PROC serverProc, bool start,
                       int loops)
    : m_param(param),
      m_clientMode(param.nMediaPort == 0 ? 1 : 0),
      m_loops(loops <= 0 ? default_loops() : std::min(loops, kMaxLoops)),
      m_serverProc(std::move(serverProc)),
      m_pool(static_cast<std::size_t>(m_loops)) {
  if (!start) return;
  try {
    Init();
  } catch (...) {
    // The destructor will not run: leave no loop thread behind.
    m_server.reset();
    m_pool.stop();
    throw;
  }
}

NetManager::~NetManager() {
  try {
    Uninit();
  } catch (const std::exception& e) {
    VEK_LOG(1, "[devlink]NetManager::~NetManager() - %s", e.what());
  }
}

int NetManager::Init() {
  if (m_clientMode) return 0;
  m_pool.start();
  if (!m_server) {
    COMMON::ST_NET_PARAM net;
    std::memset(&net, 0, sizeof net);
    net.usPort = static_cast<unsigned short>(m_param.nMediaPort);
    net.fnNetEvent = &FunEventCB;
    net.llNetUser = static_cast<long long>(reinterpret_cast<std::intptr_t>(this));
    m_server.reset(new COMMON::tcpServer(m_pool, net, m_budget));
  }
  return 0;
}

int NetManager::InitEx(ST_NET_CONFIGEX_tag* config, COMMON::connObj** linkConn) {
  if (config == nullptr) return ERR_INVALID_PARAM;
  COMMON::ST_NET_PARAM net;
  std::memset(&net, 0, sizeof net);
  std::memcpy(net.szIp, config->szIp, sizeof net.szIp);
  net.szIp[sizeof net.szIp - 1] = '\0';
  net.usPort = static_cast<unsigned short>(config->nPort);
  net.fnNetEvent = &FunEventCB;
  net.llNetUser = static_cast<long long>(reinterpret_cast<std::intptr_t>(this));
  std::unique_ptr<netclient> link(new netclient(net));
  link->SetProc(config->fnProc ? config->fnProc : NET_RECORD_PROC());
  // Started under the lock: the link's first record waits in GetProc until
  // the link is in the map, instead of finding no handler.
  std::lock_guard<std::mutex> lk(m_linkLock);
  link->start();
  COMMON::connObj* conn = link->get_conn_ptr();
  m_links[conn] = std::move(link);
  if (linkConn != nullptr) *linkConn = conn;
  return 0;
}

int NetManager::Uninit() {
  if (m_uninited) return 0;
  m_uninited = true;
  if (m_clientMode) {
    // Stopped outside the lock: a link's thread may be asking GetProc.
    std::map<COMMON::connObj*, std::unique_ptr<netclient>> links;
    {
      std::lock_guard<std::mutex> lk(m_linkLock);
      links.swap(m_links);
    }
    for (auto& entry : links) entry.second->stop();
  } else {
    std::memset(&m_param, 0, sizeof m_param);
    if (m_server) m_server->stop();
    m_pool.join();
    m_server.reset();
    m_pool.stop();
  }
  for (record_shard& shard : m_shards) {
    std::lock_guard<std::mutex> lk(shard.lock);
    for (auto& entry : shard.records) free_record(entry.first);
    shard.records.clear();
  }
  for (analyser_shard& shard : m_analysers) {
    std::unique_lock<vek::rw_mutex> lk(shard.lock);
    shard.slots.clear();
  }
  return 0;
}

int NetManager::UninitEx() {
  std::lock_guard<std::mutex> lk(m_linkLock);
  for (auto& entry : m_links) entry.second->SetProc(NET_RECORD_PROC());
  return 0;
}

int NetManager::UninitEx(COMMON::connObj* conn) {
  std::lock_guard<std::mutex> lk(m_linkLock);
  auto it = m_links.find(conn);
  if (it != m_links.end()) it->second->SetProc(NET_RECORD_PROC());
  return 0;
}

NetManager::analyser_slot::analyser_slot(NetManager& owner) : net(owner) {}

NetManager::analyser_slot::~analyser_slot() {
  if (building != nullptr) free_record(building);
}

namespace {

// Every record block starts with its capacity; the record follows.
constexpr std::size_t kBlockHead = 16;
// Blocks of media frames are kept for reuse on the thread that frees them,
// so the one copy of a frame lands in memory that is still in the cache
// instead of a fresh block: a few per thread, of a bounded size.
constexpr std::size_t kReuseMin = 16 * 1024;
constexpr std::size_t kReuseMax = 1024 * 1024;
constexpr std::size_t kReuseCount = 4;

struct block_cache {
  std::vector<char*> blocks;
  ~block_cache() {
    for (char* b : blocks) delete[] b;
  }
};
thread_local block_cache t_blocks;

std::size_t capacity_of(const char* block) {
  std::size_t c;
  std::memcpy(&c, block, sizeof c);
  return c;
}

char* take_block(std::size_t need) {
  if (need >= kReuseMin && need <= kReuseMax) {
    std::vector<char*>& cache = t_blocks.blocks;
    for (std::size_t i = 0; i < cache.size(); ++i) {
      if (capacity_of(cache[i]) >= need) {
        char* block = cache[i];
        cache[i] = cache.back();
        cache.pop_back();
        return block;
      }
    }
    need = std::min(kReuseMax, (need + kReuseMin - 1) / kReuseMin * kReuseMin);
  }
  char* block = new char[need];
  std::memcpy(block, &need, sizeof need);
  return block;
}

void give_block(char* block) {
  const std::size_t capacity = capacity_of(block);
  std::vector<char*>& cache = t_blocks.blocks;
  if (capacity >= kReuseMin && capacity <= kReuseMax) {
    if (cache.size() < kReuseCount) {
      cache.push_back(block);
      return;
    }
    // Keep the larger ones: they serve any frame.
    for (char*& kept : cache) {
      if (capacity_of(kept) < capacity) {
        std::swap(kept, block);
        break;
      }
    }
  }
  delete[] block;
}

// This thread's cell of a dispatcher's record count.
std::size_t my_cell() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t cell = next.fetch_add(1, std::memory_order_relaxed);
  return cell;
}

// The count a record block belongs to, in the block's head after its
// capacity.
NetManager::live_count*& count_of(char* block) {
  return *reinterpret_cast<NetManager::live_count**>(block + sizeof(std::size_t));
}

// The dispatch lists running on this thread, innermost last: a record in
// one of them is handed back by marking it.
thread_local std::vector<const void*> t_lists;

}  // namespace

ARP_tag* NetManager::alloc_record(COMMON::connObj* conn, int cmd, int kind, int len, bool counted) {
  // Record and data in one block: one allocation (or a reused block) per record.
  char* block = take_block(kBlockHead + sizeof(ARP_tag) + static_cast<std::size_t>(len) + 1);
  count_of(block) = nullptr;
  if (counted) count_in(block);
  ARP_tag* record = new (block + kBlockHead) ARP_tag();
  record->pConn = conn;
  record->nCmd = cmd;
  record->nEventType = kind;
  record->pData = block + kBlockHead + sizeof(ARP_tag);
  record->pData[len] = '\0';
  record->nDataLen = len;
  record->nHeld.store(kInDispatch, std::memory_order_relaxed);
  return record;
}

ARP_tag* NetManager::borrow_record(COMMON::connObj* conn, int cmd, int kind, const char* data,
                                   int len) {
  char* block = take_block(kBlockHead + sizeof(ARP_tag));
  count_in(block);
  ARP_tag* record = new (block + kBlockHead) ARP_tag();
  record->pConn = conn;
  record->nCmd = cmd;
  record->nEventType = kind;
  record->pData = const_cast<char*>(data);
  record->nDataLen = len;
  record->nHeld.store(kInDispatch, std::memory_order_relaxed);
  return record;
}

ARP_tag* NetManager::make_record(COMMON::connObj* conn, int cmd, int kind, const char* data,
                                 int len) {
  // No bytes: a record of the head alone, as a borrowed one is.
  if (data == nullptr) return borrow_record(conn, cmd, kind, nullptr, 0);
  ARP_tag* record = alloc_record(conn, cmd, kind, len);
  if (len > 0) std::memcpy(record->pData, data, static_cast<std::size_t>(len));
  return record;
}

void NetManager::count_in(char* block) {
  count_of(block) = &m_live;
  m_live.cells[my_cell() % kLiveCells].n.fetch_add(1, std::memory_order_relaxed);
}

void NetManager::count_in(ARP_tag* record) { count_in(reinterpret_cast<char*>(record) - kBlockHead); }

void NetManager::free_record(ARP_tag* record) {
  delete[] record->pOwnedData;
  record->~ARP_tag();
  char* block = reinterpret_cast<char*>(record) - kBlockHead;
  if (live_count* count = count_of(block))
    count->cells[my_cell() % kLiveCells].n.fetch_sub(1, std::memory_order_relaxed);
  give_block(block);
}

namespace {
// Heap addresses: mixed so that neighbours spread over the 64 shards.
std::size_t shard_index(const void* p) {
  const std::uint64_t a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
  return static_cast<std::size_t>(((a >> 4) * 0x9E3779B97F4A7C15ull) >> 58);
}
}  // namespace

NetManager::record_shard& NetManager::shard_of(const ARP_tag* record) {
  return m_shards[shard_index(record)];
}

NetManager::analyser_shard& NetManager::shard_of(const COMMON::connObj* conn) {
  return m_analysers[shard_index(conn)];
}

void NetManager::release_conn_records(COMMON::connObj* conn) {
  for (record_shard& shard : m_shards) {
    std::lock_guard<std::mutex> lk(shard.lock);
    for (auto it = shard.records.begin(); it != shard.records.end();) {
      if (it->second.conn == conn) {
        free_record(it->first);
        it = shard.records.erase(it);
      } else {
        ++it;
      }
    }
  }
}

NetManager::analyser_slot* NetManager::slot_of(COMMON::connObj* conn) {
  return conn != nullptr ? static_cast<analyser_slot*>(conn->GetReadTarget().get()) : nullptr;
}

bool NetManager::slot_in(const analyser_shard& shard, const COMMON::connObj* conn) {
  auto it = shard.slots.find(const_cast<COMMON::connObj*>(conn));
  return it != shard.slots.end() && it->second->conn.refers_to(conn);
}

NetManager::slot_ptr NetManager::find_slot(COMMON::connObj* conn) {
  analyser_shard& shard = shard_of(conn);
  std::shared_lock<vek::rw_mutex> lk(shard.lock);
  auto it = shard.slots.find(conn);
  return it != shard.slots.end() && it->second->conn.refers_to(conn) ? it->second : nullptr;
}

NetManager::slot_ptr NetManager::remove_slot(COMMON::connObj* conn) {
  slot_ptr slot;
  {
    analyser_shard& shard = shard_of(conn);
    std::unique_lock<vek::rw_mutex> lk(shard.lock);
    auto it = shard.slots.find(conn);
    if (it == shard.slots.end()) return nullptr;
    slot = std::move(it->second);
    shard.slots.erase(it);
  }
  // Waits for a cut in progress, whose records are then in the shards.
  std::lock_guard<std::mutex> feed(slot->feed);
  slot->gone = true;
  return slot;
}

int NetManager::OnEventCB(COMMON::connObj* conn, int event, unsigned char* data, int len) {
  VEK_LOG(4, "[devlink]NetManager::OnEventCB() - eventType: %d, conn: 0x%p, dataLen: %d", event,
          as_ptr(conn), len);
  switch (event) {
    case COMMON::CONN_EVENT_CONNECTED:
      on_connected(conn);
      return 0;
    case COMMON::CONN_EVENT_CLOSED:
      on_closed(conn);
      return 0;
    case COMMON::CONN_EVENT_DATA:
      return DoRecv(conn, data, len);
    case COMMON::CONN_EVENT_SENT:
      return 0;
    default:
      return ERR_UNKNOWN_EVENT;
  }
}

void NetManager::on_connected(COMMON::connObj* conn) {
  VEK_LOG(4,
          "[devlink]NetManager::OnEventCB() - online event, session(connobj): 0x%p, create arp "
          "of EVENT_TYPE_ONLINE.",
          as_ptr(conn));
  auto slot = std::make_shared<analyser_slot>(*this);
  slot->conn = COMMON::conn_ref(conn);
  slot->analyser.reset(new VEK_Device::DeviceMsgAnaly(kAnalyserRequest));
  std::vector<pending_record> list(1);
  list[0].record = make_record(conn, 0, vek::net::EVENT_TYPE_ONLINE, nullptr, 0);
  // Reads find their slot through the connection, and ask it where their
  // first bytes go; this runs on the strand before the first read.
  conn->SetReadTarget(slot);
  analyser_slot* const raw = slot.get();
  {
    analyser_shard& shard = shard_of(conn);
    std::unique_lock<vek::rw_mutex> lk(shard.lock);
    // A slot found at this address was left by a connection that has gone:
    // this one, alive, has the address now.
    shard.slots.insert_or_assign(conn, std::move(slot));
  }
  dispatch(conn, list, raw);
}

void NetManager::on_closed(COMMON::connObj* conn) {
  VEK_LOG(3,
          "[devlink]NetManager::OnEventCB() - offline event, session(connobj): 0x%p, create arp "
          "of EVENT_TYPE_OFFLINE.",
          as_ptr(conn));
  std::vector<pending_record> list(1);
  int kind = vek::net::EVENT_TYPE_OFFLINE;
  std::string text;
  bool hasText = false;
  if (slot_ptr slot = remove_slot(conn)) {
    // Gone now: nobody else touches the reassembler any more.
    const std::string id = slot->analyser->get_deviceId();
    if (slot->analyser->get_link_type() == LINK_MEDIA) {
      kind = vek::net::EVENT_TYPE_MEDIA_OFFLINE;
      // Both texts came from the device: escaped here, so the registry can
      // put the fragment into its event as it stands.
      text = vek::str_format("\"deviceid\":\"%s\",\"guid\":\"%s\"",
                             vek::json::escape(id).c_str(),
                             vek::json::escape(std::string(slot->analyser->get_guid())).c_str());
    } else {
      text = id;
    }
    hasText = true;
  }
  list[0].record = make_record(conn, 0, kind, hasText ? text.c_str() : nullptr,
                               static_cast<int>(text.size()));
  dispatch(conn, list, nullptr);
}

namespace {

// A media frame's head at `p` as the reassembler reads it: "@@" not followed
// by "$$dc", decided once more than 8 bytes are there; false otherwise, or
// when the frame is larger than the reassembler takes.
bool media_head(const char* p, long long n, long long& size, int& command) {
  unsigned type = 0;
  std::uint32_t payload = 0;
  if (n <= 8 || std::memcmp(p + 2, "$$dc", 4) == 0 ||
      !vek::media::read_head(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(n),
                             type, payload))
    return false;
  size = static_cast<long long>(payload) + static_cast<long long>(vek::media::kHeadSize);
  command = static_cast<std::int16_t>(type);
  return size <= VEK_Device::DeviceMsgAnaly::kMaxMediaUnit;
}

// A media link's reads: room for a few small frames and the head of the
// next large one, whose rest is read straight into its record.
constexpr int kMediaReadSize = 16384;

}  // namespace

void NetManager::note_unit(COMMON::connObj* conn, analyser_slot& slot, int kind, const char* unit,
                           const dev_msg_sections& sections) {
  VEK_Device::DeviceMsgAnaly* analyser = slot.analyser.get();
  if (kind == vek::net::EVENT_TYPE_REGISTER) {
    analyser->set_deviceId(section_text(unit, sections, 3).c_str());
    analyser->set_link_type(LINK_SIGNAL);
  } else if (is_link_registration(kind)) {
    analyser->set_deviceId(section_text(unit, sections, 3).c_str());
    analyser->set_guid(section_text(unit, sections, 29).c_str());
    analyser->set_link_type(LINK_MEDIA);
    // A link carries frames from now on: larger reads (the strand's: this
    // runs inside the connection's data event).
    conn->SetReadSize(kMediaReadSize);
  }
}

void NetManager::take_in_place(COMMON::connObj* conn, analyser_slot& slot, const char*& data,
                               int& len, std::vector<pending_record>& list) {
  // Only while the reassembler holds nothing, so none of its units is
  // overtaken; it would have cut these units the same way.
  while (len > 0) {
    if (slot.skipping > 0) {
      const int take = static_cast<int>(std::min<long long>(len, slot.skipping));
      slot.skipping -= take;
      data += take;
      len -= take;
      continue;
    }
    if (ARP_tag* record = slot.building) {
      const int take = std::min(len, record->nDataLen - slot.filled);
      std::memcpy(record->pData + slot.filled, data, static_cast<std::size_t>(take));
      slot.filled += take;
      data += take;
      len -= take;
      if (slot.filled < record->nDataLen) return;
      slot.building = nullptr;
      count_in(record);
      list.push_back(pending_record{record, dev_msg_sections()});
      continue;
    }
    long long size = 0;
    int command = 0;
    if (media_head(data, len, size, command)) {
      // A record is made whole for the size the head declares; a larger
      // frame goes to the reassembler, whose buffers grow only with the
      // bytes that arrive, so a head that declares 24 MB and sends ten
      // bytes costs ten.
      if (size > kDirectFrameMax) return;
      const int kind = vek::net::GetEventType(command);
      VEK_LOG(4, "[devlink]NetManager::DoRecv() - popmsgex success, conn: 0x%p, event type %d -> %d",
              as_ptr(conn), command, kind);
      if (kind == vek::net::EVENT_TYPE_NONE) {
        slot.skipping = size;
        continue;
      }
      if (size <= len) {
        // Whole here: handed out where it lies, no copy.
        list.push_back(pending_record{borrow_record(conn, command, kind, data, static_cast<int>(size)),
                                      dev_msg_sections()});
        data += size;
        len -= static_cast<int>(size);
        continue;
      }
      // Counted once whole: a frame on its way is no record yet.
      slot.building = alloc_record(conn, command, kind, static_cast<int>(size), false);
      slot.filled = 0;
      continue;
    }
    // A text unit that lies whole in this read: copied once, into its
    // record, as the reassembler would cut it.
    const int peeked = std::min(len, VEK_Device::DeviceMsgAnaly::kPeek);
    VEK_Device::DeviceMsgAnaly::extent e;
    if (len < DEV_MSG_FRAME_OVERHEAD || VEK_Device::DeviceMsgAnaly::measure(data, peeked, len, e) != 0 ||
        e.media || e.skip + e.size > len)
      return;
    const int unitSize = static_cast<int>(e.size);
    dev_msg_sections sections;
    const char* unit = data + e.skip;
    // Parsed where it lies (it is whole), then copied with its sections.
    const int number = VEK_Device::DeviceMsgAnaly::parse_text(unit, e.sectionsFrom, unitSize, sections);
    data += e.skip + unitSize;
    len -= e.skip + unitSize;
    const int kind = vek::net::GetEventType(number);
    VEK_LOG(4, "[devlink]NetManager::DoRecv() - popmsgex success, conn: 0x%p, event type %d -> %d",
            as_ptr(conn), number, kind);
    if (kind == vek::net::EVENT_TYPE_NONE) continue;
    ARP_tag* record = make_record(conn, number, kind, unit, unitSize);
    note_unit(conn, slot, kind, record->pData, sections);
    list.push_back(pending_record{record, std::move(sections)});
  }
}

bool NetManager::cut_units(COMMON::connObj* conn, analyser_slot& slot,
                           std::vector<pending_record>& list) {
  VEK_Device::DeviceMsgAnaly* analyser = slot.analyser.get();
  for (;;) {
    dev_msg_sections sections;
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    const int result = analyser->pop_msgex(unit, length, command, sections);
    if (result == ERR_NEED_MORE) return true;
    if (result != 0) return false;
    const int kind = vek::net::GetEventType(command);
    VEK_LOG(4, "[devlink]NetManager::DoRecv() - popmsgex success, conn: 0x%p, event type %d -> %d",
            as_ptr(conn), command, kind);
    if (kind == vek::net::EVENT_TYPE_NONE) continue;
    ARP_tag* record = make_record(conn, command, kind, unit, length);
    note_unit(conn, slot, kind, unit, sections);
    list.push_back(pending_record{record, std::move(sections)});
  }
}

bool NetManager::feed(COMMON::connObj* conn, analyser_slot& slot, const char* data, int len,
                      std::vector<pending_record>& list) {
  // Units at a boundary are taken where they lie (media frames without a
  // copy, text units with one); the reassembler (two more copies: its ring,
  // its scratch array) takes whatever does not start or end in this read.
  while (len > 0) {
    if (slot.analyser->get_buf_len() == 0) {
      take_in_place(conn, slot, data, len, list);
      if (len == 0) return true;
    }
    // Of a media frame whose start the reassembler holds, only the rest goes
    // in: once it is cut the frames after it go straight again.
    int push = len;
    if (slot.ring_need > 0 && slot.ring_need < push) push = static_cast<int>(slot.ring_need);
    slot.analyser->push_msg(const_cast<char*>(data), push);
    slot.ring_need = slot.ring_need > push ? slot.ring_need - push : 0;
    const char* pushed = data;
    data += push;
    len -= push;
    if (!cut_units(conn, slot, list)) return false;
    const int held = slot.analyser->get_buf_len();
    slot.ring_need = 0;
    long long size = 0;
    int command = 0;
    if (held > 0 && held <= push && media_head(pushed + push - held, held, size, command))
      slot.ring_need = size - held;
  }
  return true;
}

std::size_t NetManager::analyser_slot::read_into(COMMON::connObj* /*conn*/, char*& where) {
  std::lock_guard<std::mutex> lk(feed);
  if (gone || building == nullptr) return 0;
  where = building->pData + filled;
  return static_cast<std::size_t>(building->nDataLen - filled);
}

void NetManager::analyser_slot::read_filled(COMMON::connObj* c, std::size_t n) {
  std::vector<pending_record> list;
  const std::shared_ptr<const void> bound = binding;  // alive through the dispatch
  {
    std::lock_guard<std::mutex> lk(feed);
    if (gone || building == nullptr) return;
    filled += static_cast<int>(n);
    if (filled < building->nDataLen) return;
    net.count_in(building);
    building->pBinding = bound.get();
    list.push_back(pending_record{building, dev_msg_sections()});
    building = nullptr;
  }
  vek::stats::add(vek::stats::kUnitsReceived, 1);
  net.dispatch(c, list, this);
}

int NetManager::DoRecv(COMMON::connObj* conn, unsigned char* data, int len) {
  std::vector<pending_record> list;
  bool bad = false;
  // Through the connection, no map search; a connection made by hand (tests)
  // may have none and is looked up.
  slot_ptr held;
  analyser_slot* slot = slot_of(conn);
  if (slot == nullptr) {
    held = find_slot(conn);
    slot = held.get();
  }
  if (slot == nullptr) return 0;
  // What the connection is bound to now, alive through the dispatch.
  const std::shared_ptr<const void> bound = slot->binding;
  {
    // Only this connection's lock: other connections cut meanwhile.
    std::lock_guard<std::mutex> lk(slot->feed);
    if (slot->gone) return 0;
    bad = !feed(conn, *slot, reinterpret_cast<const char*>(data), len, list);
  }
  for (pending_record& p : list) p.record->pBinding = bound.get();
  vek::stats::add(vek::stats::kUnitsReceived, list.size());
  if (bad) {
    vek::stats::add(vek::stats::kBadStreams);
    // Never dispatched: freed now rather than kept until Uninit.
    for (pending_record& p : list) free_record(p.record);
    conn->stop();
    VEK_LOG(1, "[devlink]NetManager::DoRecv() - close_device_conn 0x%p, msg_analy_err -------\n",
            as_ptr(conn));
    // Reported like a close (stop raises none), so a registered device goes
    // offline and can register again instead of staying online for good.
    on_closed(conn);
    return 0;
  }
  if (list.empty()) return 0;
  VEK_LOG(4, "[devlink]NetManager::DoRecv() - begin dispatch arp, conn 0x%p, Arp list size: %d",
          as_ptr(conn), static_cast<int>(list.size()));
  dispatch(conn, list, slot);
  VEK_LOG(4, "[devlink]NetManager::DoRecv() - end dispatch arp, conn: 0x%p.", as_ptr(conn));
  return 0;
}

void NetManager::dispatch(COMMON::connObj* conn, std::vector<pending_record>& list,
                          analyser_slot* slot) {
  t_lists.push_back(&list);
  struct unmark {
    ~unmark() { t_lists.pop_back(); }
  } scope;
  const NET_RECORD_PROC proc = GetProc(conn);
  for (std::size_t i = 0; i < list.size(); ++i) {
    ARP_tag* record = list[i].record;
    // Closed meanwhile (CloseConn): what is left of the list goes unread.
    if (slot != nullptr && slot->gone.load(std::memory_order_acquire)) break;
    if (record->nHeld.load(std::memory_order_acquire) != kInDispatch) continue;
    VEK_LOG(4, "[devlink]NetManager::DoRecv() - dispatching arp 0x%p, conn: 0x%p, proc: 0x%p, i: %d",
            as_ptr(record), as_ptr(conn), as_ptr(proc ? &proc : nullptr), static_cast<int>(i));
    if (!proc) {
      // Nobody will hand it back: it goes now instead of waiting for Uninit.
      NetComplete(record);
      continue;
    }
    bool failed = false;
    try {
      proc(record, list[i].sections);
    } catch (const std::exception& e) {
      VEK_LOG(1, "[devlink]NetManager::dispatch() - conn: 0x%p, kind %d, handler failed: %s",
              as_ptr(conn), record->nEventType, e.what());
      failed = true;
    } catch (...) {
      VEK_LOG(1, "[devlink]NetManager::dispatch() - conn: 0x%p, kind %d, handler failed",
              as_ptr(conn), record->nEventType);
      failed = true;
    }
    if (failed) {
      // Whatever the handler left half done, the record goes back and a
      // server connection is closed.
      NetComplete(record);
      if (!m_clientMode) abandon_conn(conn);
    }
  }
  const bool closed = slot != nullptr && slot->gone.load(std::memory_order_acquire);
  for (pending_record& p : list) {
    ARP_tag* record = p.record;
    if (closed || record->nHeld.load(std::memory_order_acquire) != kInDispatch) {
      free_record(record);  // handed back, or its connection closed
      continue;
    }
    // Kept by its handler: its own copy of the bytes (a frame may lie in
    // the read buffer, which the next read fills), and into the map.
    if (record->pData != nullptr && record->pOwnedData == nullptr &&
        record->pData != reinterpret_cast<char*>(record) + sizeof(ARP_tag)) {
      record->pOwnedData = new char[static_cast<std::size_t>(record->nDataLen) + 1];
      std::memcpy(record->pOwnedData, record->pData, static_cast<std::size_t>(record->nDataLen));
      record->pOwnedData[record->nDataLen] = '\0';
      record->pData = record->pOwnedData;
    }
    record_shard& shard = shard_of(record);
    std::lock_guard<std::mutex> lk(shard.lock);
    auto it = shard.records.emplace(record, record_entry{conn}).first;
    int state = kInDispatch;
    if (!record->nHeld.compare_exchange_strong(state, kKept)) {
      shard.records.erase(it);
      free_record(record);
    }
  }
}

void NetManager::abandon_conn(COMMON::connObj* conn) {
  {
    analyser_shard& shard = shard_of(conn);
    std::shared_lock<vek::rw_mutex> lk(shard.lock);
    if (!slot_in(shard, conn)) return;
    conn->stop();
  }
  release_conn_records(conn);
  on_closed(conn);
}

void NetManager::Bind(COMMON::connObj* conn, std::shared_ptr<const void> binding) {
  if (analyser_slot* slot = slot_of(conn)) slot->binding = std::move(binding);
}

NET_RECORD_PROC NetManager::GetProc(COMMON::connObj* conn) {
  if (!m_clientMode) return m_serverProc;
  std::lock_guard<std::mutex> lk(m_linkLock);
  auto it = m_links.find(conn);
  return it != m_links.end() ? it->second->GetProc() : NET_RECORD_PROC();
}

template <typename Send>
int NetManager::send_served(COMMON::connObj* conn, int len, Send&& send) {
  if (conn == nullptr) return ERR_NOT_FOUND;
  // Shared: sends do not wait for each other; a close (exclusive) waits
  // until the send is queued.
  analyser_shard& shard = shard_of(conn);
  std::shared_lock<vek::rw_mutex> lk(shard.lock);
  if (!slot_in(shard, conn)) return ERR_NOT_FOUND;
  const int result = send();
  if (result == 0) vek::stats::add(vek::stats::kUnitsSent);
  if (result != 0) {
    VEK_LOG(2, "NetManager::SendDataEx() - connObj:0x%p, len: %d, send fail: 0x%x", as_ptr(conn),
            len, static_cast<unsigned>(result));
  }
  return result;
}

int NetManager::SendDataEx(COMMON::connObj* conn, const char* data, int len) {
  return send_served(conn, len, [&] { return conn->SendData(data, len); });
}

int NetManager::SendSharedEx(COMMON::connObj* conn, std::shared_ptr<const void> owner, const char* data,
                             int len) {
  return send_served(conn, len, [&] { return conn->SendShared(std::move(owner), data, len); });
}

int NetManager::SendPackage(ARP_tag* record) {
  if (record == nullptr || record->pConn == nullptr) return ERR_NOT_FOUND;
  COMMON::connObj* conn = record->pConn;
  for (int attempt = 0;; ++attempt) {
    int result;
    {
      // The connection is looked up again for every attempt: the lock is
      // not held across the pause, where it would hold up every other
      // connection of the shard (a close waits for it, and new lookups
      // wait for the close).
      analyser_shard& shard = shard_of(conn);
      std::shared_lock<vek::rw_mutex> lk(shard.lock);
      if (!slot_in(shard, conn)) return ERR_NOT_FOUND;
      result = conn->SendData(record->pData, record->nDataLen);
    }
    if (result == 0) return 0;
    // Only a full queue may drain meanwhile; anything else stays as it is.
    if (result != ERR_SEND_QUEUE_FULL) return result;
    boost::this_thread::sleep_for(boost::chrono::milliseconds(vek::timing::kSendRetrySleepMs));
    if (attempt + 1 >= vek::timing::kSendRetries) return ERR_SEND_FAILED;
  }
}

int NetManager::SendData(ARP_tag* record) {
  const int result = SendPackage(record);
  if (result == 0 && record->fnComplete) record->fnComplete(record);
  return result;
}

int NetManager::NetComplete(ARP_tag* record) {
  if (record == nullptr) return 0;
  // Being dispatched on this thread: marked, and freed when its dispatch
  // loop ends.
  for (const void* l : t_lists) {
    for (const pending_record& p : *static_cast<const std::vector<pending_record>*>(l)) {
      if (p.record != record) continue;
      int state = kInDispatch;
      record->nHeld.compare_exchange_strong(state, kReleased);
      return 0;
    }
  }
  // Kept by its handler; anything else is not the dispatcher's.
  record_shard& shard = shard_of(record);
  std::lock_guard<std::mutex> lk(shard.lock);
  auto it = shard.records.find(record);
  if (it == shard.records.end()) return 0;
  shard.records.erase(it);
  free_record(record);
  return 0;
}

int NetManager::NetCancel(ARP_tag* record) { return NetComplete(record); }

int NetManager::CloseConn(ARP_tag* record) {
  if (record == nullptr) return 0;
  // Read before the record may be freed below.
  COMMON::connObj* conn = record->pConn;
  if (m_clientMode) {
    VEK_LOG(3, "[devlink] NetManager::CloseConn() - server, conn: 0x%p", as_ptr(conn));
    std::unique_ptr<netclient> link;
    {
      std::lock_guard<std::mutex> lk(m_linkLock);
      auto it = m_links.find(conn);
      if (it == m_links.end()) return 0;
      link = std::move(it->second);
      m_links.erase(it);
    }
    // Outside the lock: the link's thread may be asking GetProc.
    try {
      link->stop();
    } catch (...) {
      // Called on the link's own thread: the link stays as it was.
      std::lock_guard<std::mutex> lk(m_linkLock);
      m_links[conn] = std::move(link);
      throw;
    }
    return 0;
  }
  VEK_LOG(3, "[devlink] NetManager::CloseConn() - client, conn: 0x%p", as_ptr(conn));
  NetComplete(record);
  if (conn == nullptr) return 0;
  {
    analyser_shard& shard = shard_of(conn);
    std::shared_lock<vek::rw_mutex> lk(shard.lock);
    // Only a connection still known here is touched: one that is already
    // closed may have been reclaimed by the server.
    if (slot_in(shard, conn)) conn->stop();
  }
  remove_slot(conn);
  release_conn_records(conn);
  return 0;
}

unsigned short NetManager::GetLocalPort() const { return m_server ? m_server->GetLocalPort() : 0; }

std::size_t NetManager::GetServerConnCount() const {
  return m_server ? m_server->GetConnCount() : 0;
}

std::size_t NetManager::GetRecordCount() {
  long long n = 0;
  for (const live_count::cell& c : m_live.cells) n += c.n.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace device
}  // namespace vek
