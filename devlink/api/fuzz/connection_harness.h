#pragma once
// vek::fuzzing::connection_harness: the whole library in one process, fed
// with device byte streams on real connection objects: reassembly, dispatch,
// the registry and every session handler, with the host calls of a media
// host in between. The fuzz target hands it libFuzzer's inputs; the corpus
// test replays the seed corpus in every build.
//
// How connections are driven: the library runs in server mode (its pool and
// server are up, the registry is the real one), but nothing connects to its
// port. Each connection is a COMMON::connObj the harness makes on an
// io_context of its own and announces through the dispatcher's transport
// callback, as the server's connections are announced: connected, the
// input's bytes in the pieces the input chooses, closed. So
//  - every handler runs on the calling thread inside that call: when the
//    call returns, the input's effects are complete (no waiting for loop
//    threads, no sleeps), and coverage is counted for the input that caused
//    it;
//  - the input alone decides where its bytes are split (the kernel would
//    merge and split loopback writes its own way);
//  - no kernel TCP connection is made, so nothing waits out a close.
// The connection's socket is one end of a local socket pair: the library's
// answers leave through the connection's real write path (queue,
// asynchronous write, written event) when the harness polls its io_context,
// and the harness cuts what arrives at the other end with the codec.
//
// What the harness makes deterministic, and how:
//  - After every step that may have given the executor a task (open
//    commands, heartbeat answers), the harness waits until the executor has
//    run it, so its sends are queued before the next step.
//  - The registry's liveness thread is put off: it acts on the age of
//    connections and sessions, from a thread of its own, so with it the
//    outcome of an input would depend on when it ran. Its pass runs at
//    each clock step instead, on the fuzzing thread. Its one cleanup that
//    an input needs at the end (an unregistered connection the library
//    stopped keeps its registry entry until a pass drops it, 30 s on) the
//    harness does itself.
//  - The clock moves only by the input's own steps, and back at its end.
//  - An upgrade's sender is a thread of its own, started by the link's
//    registration: after every connection event the harness waits
//    (bounded) until no sender of a session it started an upgrade on runs,
//    serving the connections meanwhile. Failed sends are retried without
//    a wait, so a link that has gone costs nothing.
//
// Checked, aborting the process so that libFuzzer keeps the input:
//  - after every connection event: every record was handed back;
//  - every event text is one valid UTF-8 JSON object with its number; so
//    is every search result, search end and upgrade status text ("flst",
//    "lste", "stat" frames: exactly the frame's bytes, the status text with
//    its terminating zero);
//  - every frame is for a handle the host holds open (an upgrade status
//    may come with a null one: its link no longer serves the task), and
//    its bytes can be read;
//  - everything the library writes to a device cuts into whole units;
//  - after every input: no connection is known to the dispatcher or the
//    registry, no handle the host closed is known to the registry, no
//    session the input brought online is still online, the record count
//    is at its baseline. LeakSanitizer does the rest.
// Inputs that showed faults found this way are kept as regressions
// (fuzz/regressions/README.md) and replayed by the tests.
//
// Input: a sequence of steps, each an operation byte (taken modulo the
// number of operations) and its arguments; u16 is little-endian, text is a
// length byte and that many bytes; missing bytes read as 0.
//   0 data     u8 slot, u16 piece, u16 length, bytes: the bytes arrive on the
//              slot's connection (connecting it first when it has none), in
//              events of `piece` bytes (0: one event)
//   1 close    u8 slot: the device closes the slot's connection (one that
//              connects and closes at once when the slot has none)
//   2 time     u8 seconds: the library's clock moves forward, then one
//              liveness pass runs
//   3 open     i8 channel, u8 stream type, u8 flags, text id: OpenStream
//              (flags bit 0: OpenStreamCmd, bit 1 with a session id)
//   4 close stream   u8 handle index
//   5 capture  i8 channel, u8 flags, text id: Capture (bit 0: CaptureCmd)
//   6 close capture  u8 handle index
//   7 ptz      u8 handle index, u8 command, u8 speed, u8 parameter
//   8 info     text id: RequestDeviceInfo and GetIoStatus
//   9 subscribe  u8 flags, text id: GetAlarm (bit 0) and GetGPS (bit 1),
//              for every device when the id is empty
//  10 handle parameter  u8 handle index, text: SetHandleParam, GetHandleParam
//  11 user data  text id, u8 value
//  12 repeat   u8 slot, u8 times, u16 length, bytes: as data, the bytes
//              arriving 1 + times times, one event each (at most 1 MiB)
//  13 talk     u8 flags, text id: TalkStart (bit 0: TalkStartCmd, bit 1
//              with a session id)
//  14 talk send  u8 handle index, u16 length, bytes: TalkSend of the bytes
//              on the handle (any kind; over 384 bytes is refused)
//  15 search   i8 channel, u8 file type, u8 flags, text id, text begin,
//              text end: Query (bit 0: QueryCmd, bit 1 with a session id)
//  16 replay   i8 channel, u8 a, u8 b, u8 c, u8 flags, text id, text file
//              name: ReplayStart (bit 0: ReplayStartCmd with c, bit 1 with
//              a session id). The device binds its link by the session id
//              it was given: 10 sets one a seed knows.
//  17 download u8 call, u8 value, text id, text file name: call % 6 is
//              DownloadFile, DownloadFile2, DownloadFileEx (extra number
//              value), DownloadFileCmd, DownloadSnap, DownloadSnapCmd (the
//              Cmd forms with a session id when value bit 0 is set)
//  18 upgrade  u8 flags, text id, text version: UpgradeStart (bit 0:
//              UpgradeStartCmd, bit 1 with a session id) of the image
//              (flags >> 2) % 5: 0 10,000 bytes, 1 60,000 bytes (more than
//              one send block), 2 empty, 3 a path that does not exist, 4 a
//              name without a directory. The images are files the harness
//              writes at its start and removes at its end.
//  19 close    u8 handle index: the close call of the handle's own business
// A handle is the host's from its plain start until a close of its own
// business, or any close after which the registry no longer knows it
// (closing with another business's call may leave it open: 4 and 6 close
// any, the others only their own). At the end every connection still open
// is closed by its device, then every handle still open by the host with
// its business's close.
//
// Thread safety: one harness per process, used from one thread. The host
// callbacks it installs run on that thread too, except the upgrade
// senders' status texts, which come on their own threads while the harness
// waits for them (what on_frame touches is guarded).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

namespace COMMON {
class connObj;
}
namespace VEK_Device {
class DeviceMsgAnaly;
}

namespace vek {
namespace device {
class CDevice;
class DeviceManager;
class NetManager;
}  // namespace device

namespace fuzzing {

class connection_harness {
 public:
  static constexpr int kSlots = 4;
  static constexpr int kMaxConnections = 16;  // per input
  static constexpr int kMaxEventsPerStep = 1024;
  static constexpr int kMaxHandles = 32;
  static constexpr std::size_t kMaxRepeatBytes = 1 << 20;

  // The business of a handle, by the call that opened it.
  enum business { kStream, kCapture, kSearch, kReplay, kTalk, kFile, kSnap, kUpgrade, kBusinesses };
  static const char* business_name(business b);

  // Totals over the harness's life (read them while no input runs).
  struct totals {
    long long inputs = 0;
    long long connections = 0;
    long long events = 0;  // host events
    long long frames = 0;  // frame callbacks
    long long frames_of[kBusinesses] = {};  // by the handle's business ("stat" ones: upgrade)
    long long units_out = 0;  // units the library wrote to devices
  };

  // Initialises the library with a free port; aborts when it cannot.
  connection_harness();
  ~connection_harness();
  connection_harness(const connection_harness&) = delete;
  connection_harness& operator=(const connection_harness&) = delete;

  void run(const std::uint8_t* data, std::size_t size);
  const totals& counts() const { return m_totals; }
  // Removes the upgrade images (the destructor does too): for a process
  // that ends without destroying the harness. No input may run after it.
  void remove_images();

 private:
  struct link {
    boost::shared_ptr<COMMON::connObj> conn;
    int peer = -1;  // the device's end of the socket pair
    std::unique_ptr<VEK_Device::DeviceMsgAnaly> replies;  // cuts what the library wrote
    bool closed = false;   // the device closed it (closed event raised)
    bool dropped = false;  // the library stopped it
    bool drained = false;  // stopped, and everything it wrote was read
    // Cuts what the device sent as the dispatcher does, to count the
    // heartbeats whose answers go through the executor.
    std::unique_ptr<VEK_Device::DeviceMsgAnaly> shadow;
    bool shadow_bad = false;
    ~link();
  };
  struct handle {
    void* value;
    business kind;
  };
  class reader;

  static void on_event(long long user, const char* text, int type);
  static void on_frame(void* handle, unsigned char* data, int len, long long timestamp,
                       int frameCode, int channel, long long user);

  void step(reader& in);
  void data_step(reader& in, bool repeated);
  void close_step(int slot);
  void host_step(int op, reader& in);
  void business_step(int op, reader& in);
  void finish();

  // A plain start's handle: the host holds it open from now on.
  void opened(void* value, business kind);
  // The close call of `kind` on `value`, and what the host knows after it.
  void close_with(void* value, business kind);
  // An upgrade's session, whose sender settle() waits for.
  void upgrading(const std::string& id);
  bool senders_running();
  void write_images();

  link* slot_link(int slot);  // the slot's connection, connected when it has none
  bool known(link& l);        // the dispatcher still serves it
  void raise(link& l, int event, unsigned char* data, int len);
  void device_close(link& l);
  // Runs the io_context's ready handlers and reads what the library wrote,
  // until neither has anything left and no upgrade sender runs.
  void settle();
  // Bytes read.
  std::size_t read_replies(link& l);
  // Also the number of heartbeats cut.
  int shadow_cut(link& l, const std::uint8_t* data, std::size_t len);
  void drain_executor();
  handle* pick_handle(int index);

  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::shared_ptr<vek::device::NetManager> m_net;
  boost::shared_ptr<vek::device::DeviceManager> m_registry;
  long long m_user = 0;  // the dispatcher's address, as its transport callback takes it
  int m_workers = 0;  // the executor's worker threads
  std::size_t m_recordBase = 0;
  std::size_t m_connBase = 0;
  totals m_totals;

  // This input's state.
  std::vector<std::unique_ptr<link>> m_links;
  link* m_slots[kSlots] = {};
  std::vector<handle> m_handles;  // at most kMaxHandles, for the steps that pick one
  // Handles the host holds open, with their business; also read by
  // on_frame on sender threads: m_frameLock, with the frame totals.
  std::map<void*, business> m_open;
  std::mutex m_frameLock;
  // Sessions this input started upgrades on.
  std::vector<boost::shared_ptr<vek::device::CDevice>> m_upgrading;
  std::set<std::string> m_registered;  // ids of register events
  link* m_current = nullptr;           // the connection whose event is being raised
  long long m_shiftSeconds = 0;

  // The upgrade images (op 18), in a directory of the harness's own.
  std::string m_imageDir;
  std::string m_images[5];
};

}  // namespace fuzzing
}  // namespace vek
