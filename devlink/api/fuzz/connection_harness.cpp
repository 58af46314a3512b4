#include "api/fuzz/connection_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/core.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "api/control.h"
#include "codec/DeviceMsgAnaly.h"
#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"
#include "dispatch/ARP_tag.h"
#include "dispatch/NetManager.h"
#include "free_port.h"
#include "net/connObj.h"
#include "net/timing.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "registry/fuzz/report_messages.h"

namespace vek {
namespace fuzzing {

namespace {

connection_harness* g_harness = nullptr;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "connection_harness: %s\n", what);
  std::abort();
}

enum {
  kOpData,
  kOpClose,
  kOpTime,
  kOpOpen,
  kOpCloseStream,
  kOpCapture,
  kOpCloseCapture,
  kOpPtz,
  kOpInfo,
  kOpSubscribe,
  kOpHandleParam,
  kOpUserData,
  kOpRepeat,
  kOpTalk,
  kOpTalkSend,
  kOpSearch,
  kOpReplay,
  kOpDownload,
  kOpUpgrade,
  kOpCloseOwn,
  kOpCount
};

constexpr int kCodeFlst = VEK_FRAME_CODE('f', 'l', 's', 't');
constexpr int kCodeLste = VEK_FRAME_CODE('l', 's', 't', 'e');
constexpr int kCodeStat = VEK_FRAME_CODE('s', 't', 'a', 't');

// How long settle() waits for upgrade senders: each sends a small image,
// or gives up at once on a link that has gone.
constexpr auto kSenderWait = std::chrono::seconds(5);

// The texts that come through the frame callback are held to the rule of
// the events: exactly the frame's bytes (a status text and its terminating
// zero) are one valid UTF-8 JSON object with its event number.
void check_frame_text(const unsigned char* data, int len, int code) {
  std::size_t n = static_cast<std::size_t>(len);
  if (code == kCodeStat) {
    check(len >= 1 && data[len - 1] == 0, "a status text without its terminating zero");
    --n;
  }
  // The parser takes a NUL byte for the end of its input: none may hide
  // bytes after the object.
  const nlohmann::json j = nlohmann::json::parse(data, data + n, nullptr, false);
  bool ok = std::memchr(data, 0, n) == nullptr && !j.is_discarded() && j.is_object() &&
            j.contains("eventtype");
  if (ok) {
    const nlohmann::json& type = j["eventtype"];
    if (code == kCodeFlst) ok = type == "31";
    else if (code == kCodeLste) ok = type == "37";
    else ok = type == 54;
  }
  if (ok) return;
  std::fprintf(stderr, "connection_harness: bad %.4s text of %d bytes: %.*s\n",
               reinterpret_cast<const char*>(&code), len, static_cast<int>(n),
               reinterpret_cast<const char*>(data));
  check(false, "a search or upgrade text that is not one valid UTF-8 JSON object with its number");
}

// The text of a string member of an event the library made, unescaped, with
// bytes beyond ASCII as they came; empty when there is none.
std::string string_member(const char* json, const char* name) {
  const std::string key = std::string("\"") + name + "\":\"";
  const char* p = std::strstr(json, key.c_str());
  std::string out;
  if (p == nullptr) return out;
  for (p += key.size(); *p != '\0' && *p != '"'; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':  // the library writes only \u00XX
        out += static_cast<char>(std::strtol(std::string(p + 3, 2).c_str(), nullptr, 16));
        p += 4;
        break;
      case '\0': return out;
      default: out += *p; break;  // quote, backslash, slash
    }
  }
  return out;
}

// Threads of this process.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

class connection_harness::reader {
 public:
  reader(const std::uint8_t* data, std::size_t size) : m_p(data), m_left(size) {}
  bool done() const { return m_left == 0; }
  std::uint8_t u8() {
    if (m_left == 0) return 0;
    --m_left;
    return *m_p++;
  }
  std::uint16_t u16() {
    const unsigned lo = u8();
    return static_cast<std::uint16_t>(lo | static_cast<unsigned>(u8()) << 8);
  }
  // Up to n bytes, in place.
  const std::uint8_t* bytes(std::size_t& n) {
    if (n > m_left) n = m_left;
    const std::uint8_t* p = m_p;
    m_p += n;
    m_left -= n;
    return p;
  }
  std::string text() {
    std::size_t n = u8();
    const std::uint8_t* p = bytes(n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  const std::uint8_t* m_p;
  std::size_t m_left;
};

connection_harness::link::~link() {
  conn.reset();
  if (peer >= 0) ::close(peer);
}

connection_harness::connection_harness() : m_work(boost::asio::make_work_guard(m_io)) {
  check(g_harness == nullptr, "one harness per process");
  g_harness = this;
  // Off before the registry starts its thread; see the header.
  vek::timing::testing::set_liveness_periods(INT_MAX);
  // A dead upgrade link gives up at once instead of after 50 waits.
  vek::timing::testing::set_upgrade_retry_wait_ms(0);
  write_images();
  int result = ERR_INIT_FAILED;
  // Another process may take the free port before the library binds it.
  for (int attempt = 0; attempt < 20 && result != 0; ++attempt) {
    st_work_param p;
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.szMediaIp, "127.0.0.1", sizeof p.szMediaIp - 1);
    p.nMediaPort = vek::testsupport::free_port();
    p.fnEventCB = &on_event;
    p.fnFrameCB = &on_frame;
    p.llUserData = 1;
    result = VEK_NetDevice_Init(p);
    if (result != 0) VEK_NetDevice_Uninit();
  }
  check(result == 0, "the library does not start in server mode");
  // Log lines are still formatted (device text goes through them), but not
  // written: the run would fill the disk.
  boost::log::core::get()->set_logging_enabled(false);
  m_net = vek::device::control::GetInstance()->GetNetManager();
  m_registry = vek::device::control::GetInstance()->GetDeviceManager();
  check(m_net && m_registry && m_net->GetLocalPort() != 0, "no dispatcher with a server");
  m_user = static_cast<long long>(reinterpret_cast<std::intptr_t>(m_net.get()));
  // The executor's worker count, for drain_executor: the threads a restart
  // brings.
  vek::device::CDevice::m_objTask.Stop();
  const int before = thread_count();
  vek::device::CDevice::m_objTask.Start();
  m_workers = thread_count() - before;
  check(m_workers > 0, "the executor has no worker threads");
  m_recordBase = m_net->GetRecordCount();
  m_connBase = m_registry->GetConnCount();
}

connection_harness::~connection_harness() {
  m_registry.reset();
  m_net.reset();
  VEK_NetDevice_Uninit();
  vek::timing::testing::reset();
  boost::log::core::get()->set_logging_enabled(true);
  g_harness = nullptr;
  remove_images();
}

void connection_harness::remove_images() {
  if (m_imageDir.empty()) return;
  for (int i = 0; i < 3; ++i) ::unlink(m_images[i].c_str());
  ::rmdir(m_imageDir.c_str());
  m_imageDir.clear();
}

const char* connection_harness::business_name(business b) {
  static const char* const kNames[kBusinesses] = {"stream",   "capture",  "search", "replay",
                                                  "talk",     "download", "snapshot download",
                                                  "upgrade"};
  return b >= 0 && b < kBusinesses ? kNames[b] : "?";
}

void connection_harness::write_images() {
  char dir[] = "/tmp/devlink-fuzz-XXXXXX";
  check(::mkdtemp(dir) != nullptr, "no directory for the upgrade images");
  m_imageDir = dir;
  const char* const names[3] = {"/fw-10000.bin", "/fw-60000.bin", "/fw-empty.bin"};
  const std::size_t sizes[3] = {10000, 60000, 0};
  for (int i = 0; i < 3; ++i) {
    m_images[i] = m_imageDir + names[i];
    std::vector<unsigned char> bytes(sizes[i]);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(k * 31 + 7);
    const int fd = ::open(m_images[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "an upgrade image cannot be written");
    check(bytes.empty() || ::write(fd, bytes.data(), bytes.size()) ==
                               static_cast<ssize_t>(bytes.size()),
          "an upgrade image cannot be written");
    ::close(fd);
  }
  m_images[3] = m_imageDir + "/missing.bin";
  m_images[4] = "fw-10000.bin";  // no directory: refused
}

void connection_harness::on_event(long long, const char* text, int type) {
  check_event(text, type);  // aborts unless JSON carrying its number
  connection_harness* h = g_harness;
  if (h == nullptr) return;
  ++h->m_totals.events;
  if (type != VEK_EVENT_REGISTER) return;
  const std::string id = string_member(text, "deviceid");
  h->m_registered.insert(id);
}

void connection_harness::on_frame(void* handle, unsigned char* data, int len, long long,
                                  int frameCode, int, long long) {
  // The fuzzing thread, or an upgrade sender's.
  connection_harness* h = g_harness;
  check(h != nullptr, "a frame with no harness");
  check(len >= 0 && (len == 0 || data != nullptr), "a frame with a bad length");
  // Every byte is read, so AddressSanitizer sees a payload that is not all there.
  unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += data[i];
  volatile unsigned sink = sum;
  (void)sink;
  if (frameCode == kCodeFlst || frameCode == kCodeLste || frameCode == kCodeStat)
    check_frame_text(data, len, frameCode);
  std::lock_guard<std::mutex> lk(h->m_frameLock);
  business kind = kUpgrade;
  if (handle != nullptr || frameCode != kCodeStat) {
    const auto open = h->m_open.find(handle);
    check(open != h->m_open.end(), "a frame for a handle the host does not hold open");
    kind = open->second;
  }
  ++h->m_totals.frames;
  ++h->m_totals.frames_of[kind];
}

void connection_harness::run(const std::uint8_t* data, std::size_t size) {
  ++m_totals.inputs;
  VEK_NetDevice_GetAlarm(nullptr, false);
  VEK_NetDevice_GetGPS(nullptr, false);
  reader in(data, size);
  while (!in.done()) step(in);
  finish();
}

void connection_harness::step(reader& in) {
  const int op = in.u8() % kOpCount;
  switch (op) {
    case kOpData:
    case kOpRepeat:
      data_step(in, op == kOpRepeat);
      break;
    case kOpClose:
      close_step(in.u8() % kSlots);
      break;
    case kOpTime: {
      const int seconds = in.u8();
      vek::timing::testing::advance(boost::posix_time::seconds(seconds));
      m_shiftSeconds += seconds;
      // The liveness pass, here rather than on its thread: closes what
      // never registered, heartbeats the quiet, takes the silent offline.
      m_registry->RunLivenessPass();
      settle();
      check(m_net->GetRecordCount() == m_recordBase, "a record was not handed back");
      break;
    }
    default:
      if (op < kOpTalk)
        host_step(op, in);
      else
        business_step(op, in);
      break;
  }
}

connection_harness::link* connection_harness::slot_link(int slot) {
  link* l = m_slots[slot];
  if (l != nullptr && !known(*l)) {
    l->dropped = true;
    l = m_slots[slot] = nullptr;
  }
  if (l != nullptr) return l;
  if (static_cast<int>(m_links.size()) >= kMaxConnections) return nullptr;

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
        "no socket pair");
  std::unique_ptr<link> made(new link);
  made->peer = fds[1];
  COMMON::ST_NET_PARAM param;
  std::memset(&param, 0, sizeof param);
  param.fnNetEvent = &vek::device::FunEventCB;
  param.llNetUser = m_user;
  made->conn = boost::make_shared<COMMON::connObj>(m_io, param);
  boost::system::error_code ec;
  // Any stream socket serves the write path; the protocol tag is not looked at.
  made->conn->socket().assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  check(!ec, "the socket pair cannot be assigned");
  made->replies.reset(new VEK_Device::DeviceMsgAnaly(4096));
  made->shadow.reset(new VEK_Device::DeviceMsgAnaly(4096));
  l = made.get();
  m_links.push_back(std::move(made));
  ++m_totals.connections;
  raise(*l, COMMON::CONN_EVENT_CONNECTED, nullptr, 0);
  m_slots[slot] = l;
  return l;
}

bool connection_harness::known(link& l) {
  // An empty send: ERR_NOT_FOUND exactly when the dispatcher has forgotten
  // the connection, which it only does after stopping it (or on its close).
  return m_net->SendDataEx(l.conn.get(), nullptr, 0) != ERR_NOT_FOUND;
}

void connection_harness::raise(link& l, int event, unsigned char* data, int len) {
  m_current = &l;
  vek::device::FunEventCB(l.conn.get(), event, data, len, m_user);
  m_current = nullptr;
  settle();
  check(m_net->GetRecordCount() == m_recordBase, "a record was not handed back");
}

void connection_harness::data_step(reader& in, bool repeated) {
  const int slot = in.u8() % kSlots;
  // Data: the bytes in pieces. Repeated: the bytes as one piece, again and
  // again, so that short inputs make long streams and large units too.
  std::size_t piece = 0;
  std::size_t times = 1;
  if (repeated)
    times = in.u8() + 1u;
  else
    piece = in.u16();
  std::size_t n = in.u16();
  const std::uint8_t* bytes = in.bytes(n);
  link* l = slot_link(slot);
  if (l == nullptr || n == 0) return;
  if (piece == 0 || piece > n) piece = n;
  const std::size_t fewest = (n + kMaxEventsPerStep - 1) / kMaxEventsPerStep;
  if (piece < fewest) piece = fewest;
  times = std::min(times, kMaxRepeatBytes / n + 1);
  int hearts = 0;
  for (std::size_t k = 0; k < times * n; k += piece) {
    const std::size_t at = k % n;
    if (k > 0 && !known(*l)) {
      // The library stopped it: the transport delivers nothing more.
      l->dropped = true;
      m_slots[slot] = nullptr;
      break;
    }
    const std::size_t len = std::min(piece, n - at);
    // Exactly the event's bytes on the heap: a read past them is caught.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[len]);
    std::memcpy(copy.get(), bytes + at, len);
    hearts += shadow_cut(*l, bytes + at, len);
    raise(*l, COMMON::CONN_EVENT_DATA, copy.get(), static_cast<int>(len));
  }
  // A heartbeat is answered through the executor once the clock has moved
  // past the answer spacing.
  if (hearts > 0 && m_shiftSeconds > 0) drain_executor();
}

void connection_harness::device_close(link& l) {
  // As the connection reports a close: stopped first, then the event.
  l.conn->stop();
  l.closed = true;
  raise(l, COMMON::CONN_EVENT_CLOSED, nullptr, 0);
}

void connection_harness::close_step(int slot) {
  link* l = slot_link(slot);
  if (l == nullptr) return;
  m_slots[slot] = nullptr;
  if (!known(*l)) {
    l->dropped = true;
    return;
  }
  device_close(*l);
}

connection_harness::handle* connection_harness::pick_handle(int index) {
  if (m_handles.empty()) return nullptr;
  return &m_handles[static_cast<std::size_t>(index) % m_handles.size()];
}

void connection_harness::host_step(int op, reader& in) {
  switch (op) {
    case kOpOpen: {
      const int channel = static_cast<std::int8_t>(in.u8());
      const unsigned stream = in.u8() % 4;  // 3 is refused
      const int flags = in.u8();
      const std::string id = in.text();
      void* h = nullptr;
      if ((flags & 1) != 0) {
        VEK_NetDevice_OpenStreamCmd((flags & 2) != 0 ? "FZ-SESSION-1" : "", id.c_str(), channel,
                                    static_cast<int>(stream), &h);
      } else if (VEK_NetDevice_OpenStream(id.c_str(), channel, stream, &h) == 0) {
        opened(h, kStream);
      }
      drain_executor();
      break;
    }
    case kOpCapture: {
      const int channel = static_cast<std::int8_t>(in.u8());
      const int flags = in.u8();
      const std::string id = in.text();
      void* h = nullptr;
      if ((flags & 1) != 0) {
        VEK_NetDevice_CaptureCmd((flags & 2) != 0 ? "FZ-SESSION-2" : "", id.c_str(), channel, &h);
      } else if (VEK_NetDevice_Capture(id.c_str(), channel, &h) == 0) {
        opened(h, kCapture);
      }
      drain_executor();
      break;
    }
    case kOpCloseStream:
    case kOpCloseCapture: {
      handle* h = pick_handle(in.u8());
      close_with(h != nullptr ? h->value : nullptr, op == kOpCloseStream ? kStream : kCapture);
      settle();
      break;
    }
    case kOpPtz: {
      handle* h = pick_handle(in.u8());
      const int command = in.u8();
      const int speed = in.u8();
      const int parameter = in.u8();
      VEK_NetDevice_PtzCtrlOnStream(h != nullptr ? h->value : nullptr, command, speed, parameter);
      settle();
      break;
    }
    case kOpInfo: {
      const std::string id = in.text();
      VEK_NetDevice_RequestDeviceInfo(id.c_str());
      unsigned inStatus = 0, outStatus = 0;
      int inCount = 0, outCount = 0;
      VEK_NetDevice_GetIoStatus(id.c_str(), &inStatus, &inCount, &outStatus, &outCount);
      settle();
      break;
    }
    case kOpSubscribe: {
      const int flags = in.u8();
      const std::string id = in.text();
      const char* who = id.empty() ? nullptr : id.c_str();
      VEK_NetDevice_GetAlarm(who, (flags & 1) != 0);
      VEK_NetDevice_GetGPS(who, (flags & 2) != 0);
      break;
    }
    case kOpHandleParam: {
      handle* h = pick_handle(in.u8());
      const std::string text = in.text();
      void* value = h != nullptr ? h->value : nullptr;
      VEK_NetDevice_SetHandleParam(value, text.c_str());
      char back[65];
      VEK_NetDevice_GetHandleParam(value, back);
      drain_executor();
      break;
    }
    case kOpUserData: {
      const std::string id = in.text();
      VEK_NetDevice_SetUserData(id.c_str(), in.u8());
      break;
    }
    default:
      break;
  }
}

void connection_harness::business_step(int op, reader& in) {
  switch (op) {
    case kOpTalk: {
      const int flags = in.u8();
      const std::string id = in.text();
      void* h = nullptr;
      if ((flags & 1) != 0)
        VEK_NetDevice_TalkStartCmd((flags & 2) != 0 ? "FZ-SESSION-3" : "", id.c_str(), 1, &h);
      else if (VEK_NetDevice_TalkStart(id.c_str(), 1, &h) == 0)
        opened(h, kTalk);
      drain_executor();
      break;
    }
    case kOpTalkSend: {
      handle* h = pick_handle(in.u8());
      std::size_t n = in.u16();
      const std::uint8_t* bytes = in.bytes(n);
      // Exactly the audio on the heap: a read past it is caught.
      std::unique_ptr<unsigned char[]> audio(new unsigned char[n]);
      std::memcpy(audio.get(), bytes, n);
      VEK_NetDevice_TalkSend(h != nullptr ? h->value : nullptr, 0, n > 0 ? audio.get() : nullptr,
                             static_cast<int>(n));
      settle();
      break;
    }
    case kOpSearch: {
      const int channel = static_cast<std::int8_t>(in.u8());
      const int fileType = in.u8();
      const int flags = in.u8();
      const std::string id = in.text();
      const std::string begin = in.text();
      const std::string end = in.text();
      void* h = nullptr;
      if ((flags & 1) != 0)
        VEK_NetDevice_QueryCmd((flags & 2) != 0 ? "FZ-SESSION-4" : "", id.c_str(), fileType,
                               begin.c_str(), end.c_str(), channel, &h);
      else if (VEK_NetDevice_Query(id.c_str(), fileType, begin.c_str(), end.c_str(), channel,
                                   &h) == 0)
        opened(h, kSearch);
      drain_executor();
      break;
    }
    case kOpReplay: {
      const int channel = static_cast<std::int8_t>(in.u8());
      const int a = in.u8();
      const int b = in.u8();
      const int c = in.u8();
      const int flags = in.u8();
      const std::string id = in.text();
      const std::string name = in.text();
      void* h = nullptr;
      if ((flags & 1) != 0)
        VEK_NetDevice_ReplayStartCmd((flags & 2) != 0 ? "FZ-SESSION-5" : "", id.c_str(), channel,
                                     name.c_str(), a, b, c, &h);
      else if (VEK_NetDevice_ReplayStart(id.c_str(), channel, name.c_str(), a, b, &h) == 0)
        opened(h, kReplay);
      drain_executor();
      break;
    }
    case kOpDownload: {
      const int call = in.u8() % 6;
      const int value = in.u8();
      const std::string id = in.text();
      const std::string name = in.text();
      const char* session = (value & 1) != 0 ? "FZ-SESSION-6" : "";
      void* h = nullptr;
      switch (call) {
        case 0:
          if (VEK_NetDevice_DownloadFile(id.c_str(), name.c_str(), &h) == 0) opened(h, kFile);
          break;
        case 1:
          if (VEK_NetDevice_DownloadFile2(id.c_str(), name.c_str(), &h) == 0) opened(h, kFile);
          break;
        case 2:
          if (VEK_NetDevice_DownloadFileEx(id.c_str(), name.c_str(), value, &h) == 0)
            opened(h, kFile);
          break;
        case 3:
          VEK_NetDevice_DownloadFileCmd(session, id.c_str(), name.c_str(), &h);
          break;
        case 4:
          if (VEK_NetDevice_DownloadSnap(id.c_str(), name.c_str(), &h) == 0) opened(h, kSnap);
          break;
        default:
          VEK_NetDevice_DownloadSnapCmd(session, id.c_str(), name.c_str(), &h);
          break;
      }
      drain_executor();
      break;
    }
    case kOpUpgrade: {
      const int flags = in.u8();
      const std::string id = in.text();
      const std::string version = in.text();
      const std::string& path = m_images[(flags >> 2) % 5];
      void* h = nullptr;
      if ((flags & 1) != 0) {
        if (VEK_NetDevice_UpgradeStartCmd((flags & 2) != 0 ? "FZ-SESSION-7" : "", id.c_str(),
                                          path.c_str(), version.c_str(), &h) == 0)
          upgrading(id);
      } else if (VEK_NetDevice_UpgradeStart(id.c_str(), path.c_str(), version.c_str(), &h) == 0) {
        opened(h, kUpgrade);
        upgrading(id);
      }
      drain_executor();
      break;
    }
    case kOpCloseOwn: {
      const handle* h = pick_handle(in.u8());
      if (h != nullptr) close_with(h->value, h->kind);
      settle();
      break;
    }
    default:
      break;
  }
}

void connection_harness::opened(void* value, business kind) {
  if (value == nullptr) return;
  // Every handle the host holds is open; the steps pick from the first
  // kMaxHandles (a start again may return a handle held already).
  if (static_cast<int>(m_handles.size()) < kMaxHandles) m_handles.push_back(handle{value, kind});
  std::lock_guard<std::mutex> lk(m_frameLock);
  m_open[value] = kind;
}

void connection_harness::close_with(void* value, business kind) {
  switch (kind) {
    case kStream: VEK_NetDevice_CloseStream(value); break;
    case kCapture: VEK_NetDevice_CloseCapture(value); break;
    case kSearch: VEK_NetDevice_CloseQuery(value); break;
    case kReplay: VEK_NetDevice_ReplayStop(value); break;
    case kTalk: VEK_NetDevice_TalkStop(value); break;
    case kFile: VEK_NetDevice_CloseDownloadFile(value); break;
    case kSnap: VEK_NetDevice_CloseDownloadSnap(value); break;
    default: VEK_NetDevice_UpgradeStop(value); break;
  }
  std::lock_guard<std::mutex> lk(m_frameLock);
  const auto open = m_open.find(value);
  if (open == m_open.end()) return;
  // Its own close ends it; another's may leave it open, which the registry
  // then still knows.
  if (open->second == kind || !m_registry->get_device_by_buss(value)) m_open.erase(open);
}

void connection_harness::upgrading(const std::string& id) {
  const boost::shared_ptr<vek::device::CDevice> session = m_registry->get_device(id);
  if (!session) return;
  for (const auto& s : m_upgrading)
    if (s == session) return;
  m_upgrading.push_back(session);
}

bool connection_harness::senders_running() {
  for (const auto& s : m_upgrading)
    if (s->upgrade_sending()) return true;
  return false;
}

void connection_harness::settle() {
  const auto deadline = std::chrono::steady_clock::now() + kSenderWait;
  for (;;) {
    // Read before the round: a sender that ended during it has queued
    // everything, which the round then writes and reads.
    const bool sending = senders_running();
    // Every write starts and ends in a handler, so when none ran the
    // library has written nothing since the last read.
    while (m_io.poll() > 0)
      for (auto& l : m_links)
        if (!l->drained) read_replies(*l);
    if (!sending) break;
    check(std::chrono::steady_clock::now() < deadline, "an upgrade sender does not end");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // And a stopped connection starts no write any more.
  for (auto& l : m_links)
    if (l->closed || l->dropped) l->drained = true;
}

std::size_t connection_harness::read_replies(link& l) {
  char buffer[16384];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(l.peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      check(n == 0 || errno == EAGAIN || errno == EWOULDBLOCK, "reading the library's output");
      return total;
    }
    total += static_cast<std::size_t>(n);
    check(l.replies->push_msg(buffer, static_cast<int>(n)) == 0, "output does not fit");
    for (;;) {
      char* unit = nullptr;
      int length = 0;
      int command = 0;
      std::vector<st_dev_msg_str_section> sections;
      const int result = l.replies->pop_msgex(unit, length, command, sections);
      if (result == ERR_NEED_MORE) break;
      check(result == 0, "the library wrote something that is not a unit");
      ++m_totals.units_out;
    }
  }
}

int connection_harness::shadow_cut(link& l, const std::uint8_t* data, std::size_t len) {
  int hearts = 0;
  if (l.shadow_bad) return hearts;  // the dispatcher stops cutting there too
  std::vector<char> copy(data, data + len);
  l.shadow->push_msg(copy.data(), static_cast<int>(len));
  for (;;) {
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    std::vector<st_dev_msg_str_section> sections;
    const int result = l.shadow->pop_msgex(unit, length, command, sections);
    if (result == ERR_NEED_MORE) return hearts;
    if (result != 0) {
      l.shadow_bad = true;
      return hearts;
    }
    if (vek::net::GetEventType(command) == vek::net::EVENT_TYPE_HEART) ++hearts;
  }
}

void connection_harness::drain_executor() {
  // One blocking task per worker: once all of them run at the same time, no
  // worker is still busy with a task accepted before them.
  struct gate {
    std::mutex lock;
    std::condition_variable all_in;
    int arrived = 0;
  };
  const auto g = std::make_shared<gate>();
  const int workers = m_workers;
  for (int i = 0; i < workers; ++i) {
    const int result = vek::device::CDevice::m_objTask.SubmitTaskItem([g, workers] {
      std::unique_lock<std::mutex> lk(g->lock);
      if (++g->arrived == workers) g->all_in.notify_all();
      g->all_in.wait(lk, [&] { return g->arrived == workers; });
    });
    check(result == 0, "the executor refuses a task");
  }
  {
    std::unique_lock<std::mutex> lk(g->lock);
    check(g->all_in.wait_for(lk, std::chrono::seconds(30), [&] { return g->arrived == workers; }),
          "the executor does not drain");
  }
  settle();
}

void connection_harness::finish() {
  for (link*& l : m_slots) {
    if (l != nullptr) {
      if (known(*l))
        device_close(*l);
      else
        l->dropped = true;
    }
    l = nullptr;
  }
  std::map<void*, business> open;
  {
    std::lock_guard<std::mutex> lk(m_frameLock);
    open = m_open;
  }
  for (const auto& h : open) close_with(h.first, h.second);
  // Every step that gives the executor a task waits for it, and these
  // closes give it none: only the sends are left.
  settle();
  for (const auto& h : open)
    check(!m_registry->get_device_by_buss(h.first), "a handle still known after its close");
  for (const handle& h : m_handles)
    check(!m_registry->get_device_by_buss(h.value), "a handle still known after its close");

  check(m_net->GetRecordCount() == m_recordBase, "records left at the end of the input");
  for (auto& l : m_links) {
    check(!known(*l), "a connection still known to the dispatcher");
    const vek::device::st_device_buss buss = m_registry->get_device_by_conn(l->conn.get());
    const bool entry = !buss.tmUpdate.is_not_a_date_time() || buss.spDevice || buss.pTask;
    if (l->closed) {
      check(!entry, "a closed connection still known to the registry");
    } else if (entry) {
      // Stopped by the library, never reported closed: only an entry that
      // never registered may stay, until the liveness pass drops it, which
      // is the cleanup done here.
      check(!buss.pTask && !buss.spDevice, "a stopped connection still bound in the registry");
      m_registry->delete_conn_device_map(l->conn.get());
    }
    check(l->replies->get_buf_len() == 0, "the library wrote part of a unit");
  }
  check(m_registry->GetConnCount() == m_connBase, "registry entries left at the end of the input");
  for (const std::string& id : m_registered) {
    const boost::shared_ptr<vek::device::CDevice> device = m_registry->get_device(id);
    check(!(device && device->isOnline()), "a device that registered is still online");
  }

  // Back to the state the input found.
  m_registry->reset();
  VEK_NetDevice_GetAlarm(nullptr, false);
  VEK_NetDevice_GetGPS(nullptr, false);
  vek::timing::testing::advance(boost::posix_time::seconds(-m_shiftSeconds));
  m_shiftSeconds = 0;
  m_links.clear();
  m_io.poll();  // handlers of the closed sockets, if any
  m_handles.clear();
  {
    std::lock_guard<std::mutex> lk(m_frameLock);
    m_open.clear();
  }
  m_upgrading.clear();
  m_registered.clear();
}

}  // namespace fuzzing
}  // namespace vek
