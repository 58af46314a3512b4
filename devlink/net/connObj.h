#pragma once
// COMMON::connObj: one TCP connection, accepted by tcpServer or opened by
// tcpClient. It reads continuously into a buffer of its own, small while it
// carries signalling (kSignalReadSize) and grown by its owner for a media
// link (SetReadSize, at most kReadBufSize); its owner may have the first
// bytes of a read go straight where they belong (read_target). It queues
// outgoing data in chunks of at most 50,000 bytes and writes them one at a
// time, and reports connected / data / sent / closed through the callback
// of its ST_NET_PARAM.
//
// Ownership: created with boost::make_shared and held by counted pointer by
// its owner (the server's connection map, or the client) and by every
// completion handler in flight (start() needs that), so an owner
// dropping its reference never frees an object that a pending completion
// still reaches. Others (the dispatcher) know a connection by its address
// and may call it until the owner reclaims it, 60 s after its stop.
//
// Thread safety:
//  - SendData, stop, is_stop, check_no_recv, check_no_write, GetSendBufNum,
//    ClearSendBuf, pushReadBuf, popReadBuf: any thread.
//  - getRemoteAddress, getLocalAddress: any thread once CONN_EVENT_CONNECTED
//    has been raised.
//  - socket, SetBudget, SetWatch, start: the owner, before the
//    connection is known to anyone else.
//  - handle_read, handle_write, handle_close, reportReadBuf: on the
//    connection's strand only (the owner's routing calls them there).
// Every event is raised on the connection's strand, with no connection lock
// held. Socket operations run on the strand too; stop() from another thread
// only shuts the socket down, which is safe beside them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>

#include "net/ST_NET_PARAM.h"
#include "net/conn_watch.h"
#include "net/read_target.h"
#include "net/send_budget.h"

namespace COMMON {

// One received chunk queued by pushReadBuf.
struct st_read_buf {
  int len;
  char* data;
};

class connObj : public boost::enable_shared_from_this<connObj> {
 public:
  static constexpr int kReadBufSize = 40960;      // the largest read buffer
  static constexpr int kSignalReadSize = 512;     // a new connection's
  static constexpr int kMaxReadBufsInUse = 5000;
  static constexpr int kChunkPayload = 50000;
  static constexpr int kChunkHeader = 12;  // int 1, int payload length, int 0
  static constexpr int kMaxPending = 4194304;
  static constexpr int kMaxSend = 4194304;
  static constexpr int kReportBatch = 100;  // chunks per reportReadBuf call

  connObj(boost::asio::io_context& ios, const ST_NET_PARAM& param);
  virtual ~connObj();

  connObj(const connObj&) = delete;
  connObj& operator=(const connObj&) = delete;

  boost::asio::ip::tcp::socket& socket() { return m_socket; }
  // The process-wide budget of queued bytes this connection sends under
  // (none: only its own kMaxPending). The owner, before start().
  void SetBudget(std::shared_ptr<send_budget> budget) { m_budget = std::move(budget); }
  // Where the first bytes of each read go (none: the own buffer only).
  // Strand (or the owner before start).
  void SetReadTarget(std::shared_ptr<read_target> target) { m_target = std::move(target); }
  const std::shared_ptr<read_target>& GetReadTarget() const { return m_target; }
  // The buffer reads go to from the next read on (up to kReadBufSize).
  // Strand.
  void SetReadSize(int size);
  // The watch this connection enters itself in when it starts writing and
  // when it stops (a server's). The owner, before start().
  void SetWatch(std::shared_ptr<conn_watch> watch) { m_watch = std::move(watch); }

  // Reads both endpoints, raises CONN_EVENT_CONNECTED and starts reading, on
  // the strand. A connection whose endpoints cannot be read (peer already
  // gone) is closed without any event. Only the first call does anything.
  void start();

  // Queues `len` bytes. 0, or ERR_SEND_QUEUE_FULL when more than kMaxPending
  // bytes already wait or the budget has no room for `len` more (nothing
  // queued), ERR_NOT_FOUND when the connection
  // is stopped (nothing queued: nothing would ever write it), or
  // ERR_INVALID_PARAM for a negative length or null data. A send larger than
  // kMaxSend closes the connection (CONN_EVENT_CLOSED follows on the strand)
  // and returns ERR_INVALID_PARAM.
  int SendData(const char* data, int len);
  // As SendData, but the bytes are written from `owner`'s memory at `data`
  // without a copy: `owner` (not null, the bytes immutable) is held until
  // they are written or dropped.
  int SendShared(std::shared_ptr<const void> owner, const char* data, int len);

  // Stops the connection from outside: no event is raised any more, not even
  // CONN_EVENT_CLOSED. The socket is shut down at once and closed on the
  // strand right after, together with the queued chunks and the read
  // buffers, so a stopped connection waiting out its grace holds no
  // descriptor and no buffers. A close by error (CONN_EVENT_CLOSED) does the
  // same.
  void stop();
  // Stopped, and kConnGraceSeconds have passed since (either clock direction).
  bool is_stop() const;

  void handle_read(const boost::system::error_code& error, std::size_t count, char* buffer);
  // A read whose first `direct` bytes were asked to go to `target`.
  void handle_read(const boost::system::error_code& error, std::size_t count, char* buffer,
                   read_target* target, std::size_t direct);
  // `expected` carries the chunk's payload length, not a pointer.
  void handle_write(const boost::system::error_code& error, std::size_t count, void* expected);
  void handle_close();

  const char* getRemoteAddress() const { return m_remoteAddress.c_str(); }
  const char* getLocalAddress() const { return m_localAddress.c_str(); }

  int GetSendBufNum();
  // Bytes queued and not yet handed to a write (diagnostics, tests).
  int GetPendingBytes();
  void ClearSendBuf();

  void pushReadBuf(char* data, int len);
  void popReadBuf(st_read_buf& out);
  // Raises CONN_EVENT_DATA for up to kReportBatch queued chunks; chunks that
  // came from this connection's read pool go back to it.
  void reportReadBuf();

  // Runs `fn` on the connection's strand once `delay` has passed: a retry
  // that must not sleep on a loop thread. The connection object stays
  // alive until then; `fn` runs even when the connection stopped meanwhile
  // (it checks what it needs). Any thread.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // True while bytes wait to be written and none has been written for
  // kWriteStallSeconds (a peer that stopped reading). Any thread.
  bool write_stalled() const;
  // Closes a stalled connection as an error would, with one log line:
  // CONN_EVENT_CLOSED follows on the strand. Any thread.
  void close_stalled();
  // For the watch's entry of this connection among those writing: true
  // while it still writes and the entry stays, false when the entry goes
  // (the chain ended, or the connection entered itself again meanwhile).
  // The watch's housekeeping, one thread at a time.
  bool still_writing();

  bool check_no_recv() const;
  bool check_no_write() const;

  // Read buffers the connection holds, in use and free (diagnostics, tests).
  int GetReadBufNum();

 private:
  struct chunk {
    std::unique_ptr<char[]> block;  // header, then payload; or:
    std::shared_ptr<const void> owner;  // of the payload at `shared`
    const char* shared = nullptr;
    int len = 0;
    const char* payload() const { return shared != nullptr ? shared : block.get() + kChunkHeader; }
  };

  int queue(std::shared_ptr<const void> owner, const char* data, int len);

  void do_start();   // strand
  void doRead();     // strand
  void write_next(); // strand: starts the next queued chunk, or ends the chain
  void route_read(const boost::system::error_code& error, std::size_t count, char* buffer,
                  read_target* target, std::size_t direct);
  void route_write(const boost::system::error_code& error, std::size_t count, int expected);
  // Sets stopped and the stop time; true for the call that stopped it.
  bool mark_stopped();
  // Counts the close of a started connection once (lib_stats.h).
  void count_close();
  void shutdown_socket();
  void close_socket();  // strand
  // Strand, once stopped: closes the socket (pending operations complete
  // as aborted and do nothing) and frees the queued chunks and the free
  // read buffers; a buffer still in a read goes when that read completes.
  void release();
  // Takes a buffer out of the pool for good (a stopped connection's).
  void drop_read_buf(char* buffer);
  // Strand. Raises CONN_EVENT_CLOSED when `first`, i.e. when this close is
  // what stopped the connection: an outside stop() never leads to one.
  void report_close(bool first);
  char* take_read_buf();
  void release_read_buf(char* buffer, std::size_t used);
  void raise(int event, unsigned char* data, int len);

  std::string m_remoteAddress;
  std::string m_localAddress;
  boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
  boost::asio::ip::tcp::socket m_socket;
  std::atomic<long long> m_lastWriteUs;  // vek::timing::now() in microseconds
  // Last sign of progress of the writes: the start of a write chain, or a
  // write done.
  std::atomic<long long> m_progressUs;
  std::atomic<long long> m_lastRecvUs;
  const ST_NET_PARAM m_param;

  mutable std::mutex m_writeLock;  // chunk queue, pending, writing
  // Containers that hold no memory while empty (a stopped connection
  // waiting out its grace keeps them): a list, and vectors for the buffer
  // lists, which stay a handful of entries long.
  std::list<chunk> m_chunks;
  int m_pending = 0;
  bool m_writing = false;
  std::shared_ptr<send_budget> m_budget;  // set before start, then read only
  // Write lock held: m_pending and the budget lose `bytes`.
  void unqueue_locked(int bytes);

  std::mutex m_readLock;  // the read buffer and the received-chunk queue
  // One read runs at a time: one buffer. Strand, but for the lock (stop
  // and the destructor free it).
  std::unique_ptr<char[]> m_readBuf;
  int m_readBufSize = 0;
  bool m_readBufInUse = false;
  int m_readSize = kSignalReadSize;  // strand
  std::shared_ptr<read_target> m_target;  // strand
  std::vector<st_read_buf> m_readQueue;

  std::mutex m_socketLock;  // shutdown from outside against close on the strand
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopped{false};
  std::atomic<std::time_t> m_stopTime{0};
  std::atomic<bool> m_closeReported{false};
  std::atomic<bool> m_closeCounted{false};
  std::shared_ptr<conn_watch> m_watch;  // set before start, then read only
  std::atomic<bool> m_watchedWriting{false};  // an entry among the watch's writing
};

}  // namespace COMMON
