#include "dispatch/netclient.h"

#include <utility>

#include "net/io_service_pool.h"
#include "net/tcpClient.h"

namespace vek {
namespace device {

netclient::netclient(COMMON::ST_NET_PARAM param) : m_param(param) {}

netclient::~netclient() {}

void netclient::start() {
  m_ios.reset(new boost::asio::io_context(1));
  m_work.reset(new work_t(m_ios->get_executor()));
  auto ios = m_ios;
  m_thread.reset(new boost::thread([ios] { COMMON::io_service_pool::run_loop(*ios); }));
  m_client.reset(new COMMON::tcpClient(*m_ios, m_param));
  m_client->start();
}

void netclient::stop() {
  if (m_ios) m_ios->stop();
  if (m_thread) {
    if (m_thread->joinable()) m_thread->join();
    m_thread.reset();
  }
  m_work.reset();
  // The loop no longer runs: the client and its connection go before the
  // loop they live on.
  if (m_client) {
    m_client->stop();
    m_client.reset();
  }
  m_ios.reset();
}

COMMON::connObj* netclient::get_conn_ptr() { return m_client ? m_client->get_conn_ptr() : nullptr; }

void netclient::SetProc(NET_RECORD_PROC proc) { m_proc = std::move(proc); }

NET_RECORD_PROC netclient::GetProc() { return m_proc; }

}  // namespace device
}  // namespace vek
