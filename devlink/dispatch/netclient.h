#pragma once
// vek::device::netclient: one outgoing TCP link to a device (direct mode).
// It runs an event loop on a thread of its own, owns one COMMON::tcpClient on
// that loop, and carries the record handler the dispatcher hands every
// record of this link's connection to.
//
// Ownership: the dispatcher owns each link (its link map, keyed by the
// link's connection) and calls stop() before destroying it; the destructor
// stops nothing.
//
// Thread safety: start and stop are called by the dispatcher, never on the
// link's own thread: stop called there fails with the thread library's
// "trying joining itself" error (resource_deadlock_would_occur) instead of
// hanging. The link has no lock; get_conn_ptr, SetProc and GetProc are
// called under the dispatcher's link lock. Every completion and event of
// the link's connection runs on the link's thread.

#include <functional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "net/ST_NET_PARAM.h"

struct st_dev_msg_str_section;

namespace COMMON {
class connObj;
class tcpClient;
}  // namespace COMMON

namespace vek {
namespace device {

// Record handler: (record, the unit's sections) -> ignored result.
typedef std::function<unsigned int(void* record, std::vector<st_dev_msg_str_section>& sections)>
    NET_RECORD_PROC;

class netclient {
 public:
  explicit netclient(COMMON::ST_NET_PARAM param);
  virtual ~netclient();

  netclient(const netclient&) = delete;
  netclient& operator=(const netclient&) = delete;

  // Starts the loop and its thread, then the client's connect. The
  // connection exists (get_conn_ptr) as soon as this returns.
  void start();
  // Stops the loop, joins its thread, then stops and drops the client and
  // its connection. Does nothing before start.
  void stop();

  COMMON::connObj* get_conn_ptr();
  void SetProc(NET_RECORD_PROC proc);
  NET_RECORD_PROC GetProc();

 private:
  typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_t;

  boost::shared_ptr<COMMON::tcpClient> m_client;
  boost::shared_ptr<boost::asio::io_context> m_ios;
  boost::shared_ptr<work_t> m_work;
  boost::shared_ptr<boost::thread> m_thread;
  COMMON::ST_NET_PARAM m_param;
  NET_RECORD_PROC m_proc;
};

}  // namespace device
}  // namespace vek
