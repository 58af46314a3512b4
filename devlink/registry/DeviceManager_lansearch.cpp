// LAN search: one C720 datagram to the broadcast address, then the answers
// on the search socket become event 23, on the search thread. Also the
// direct PTZ datagram, which is sent from the same local port.
//
// Each search has an event loop and a socket of its own, made by Search and
// destroyed by StopSearch after the thread is joined: a completion still
// queued then is destroyed with its loop instead of running into the next
// search.

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "api/control.h"
#include "api/json_text.h"
#include "codec/DeviceMsgAnaly.h"
#include "codec/dev_msg.h"
#include "codec/str_format.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "net/cloexec_socket.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "svcommon/vek_log.h"

namespace vek {
namespace device {

using boost::asio::ip::udp;

namespace {

constexpr int kSearchBuffer = 4096;
// An answer carries the fields up to section 46.
constexpr std::size_t kAnswerSections = 47;

// Where search and direct PTZ datagrams go from and to; process-wide, set by
// the host before it searches.
std::mutex g_searchParamLock;
std::string g_broadcastAddress = "192.168.1.255";
int g_localPort = 7777;

void search_target(boost::asio::ip::address_v4& address, unsigned short& localPort) {
  std::lock_guard<std::mutex> lk(g_searchParamLock);
  boost::system::error_code ec;
  address = boost::asio::ip::make_address_v4(g_broadcastAddress, ec);  // checked when set
  localPort = static_cast<unsigned short>(g_localPort);
}

// A UDP socket bound to 0.0.0.0 and the local port, allowed to broadcast;
// false (socket closed) when it cannot be had.
bool open_bound(udp::socket& socket, unsigned short localPort) {
  boost::system::error_code ec;
  COMMON::open_cloexec(socket, udp::v4(), ec);
  if (!ec) socket.set_option(boost::asio::socket_base::broadcast(true), ec);
  if (!ec) socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), localPort), ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return false;
  }
  return true;
}

void send_once(udp::socket& socket, const std::string& packet, const udp::endpoint& to) {
  boost::system::error_code ec;
  socket.send_to(boost::asio::buffer(packet), to, 0, ec);
  // The host learns of a failed send from the standard error stream only.
  if (ec) std::cerr << ec.message() << std::endl;
}

// The search whose thread this is (a search's handler calling back in).
thread_local void* t_search = nullptr;

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

}  // namespace

struct DeviceManager::lan_search {
  std::unique_ptr<boost::asio::io_context> loop;
  std::unique_ptr<udp::socket> socket;
  std::unique_ptr<VEK_Device::DeviceMsgAnaly> analyser;
  std::unique_ptr<std::thread> thread;
  bool running = false;              // the thread is set and not yet joined; search lock
  std::atomic<bool> ending{false};   // asked to end from its own thread
  std::array<char, kSearchBuffer> buffer{};
  udp::endpoint sender;

  void arm();
  void on_datagram(const boost::system::error_code& ec, std::size_t count);
  void answer(const char* unit, const dev_msg_sections& sections);
  // Joins and releases everything; the caller holds the search lock and is
  // not the search thread.
  void release();
};

void DeviceManager::lan_search::arm() {
  buffer.fill(0);
  socket->async_receive_from(boost::asio::buffer(buffer), sender,
                             [this](const boost::system::error_code& ec, std::size_t n) {
                               on_datagram(ec, n);
                             });
}

void DeviceManager::lan_search::on_datagram(const boost::system::error_code& ec,
                                            std::size_t count) {
  // Any failure but an oversized datagram ends the search quietly.
  if (ec && ec.value() != EMSGSIZE) return;
  if (ending) return;
  if (count > buffer.size()) count = buffer.size();
  if (analyser->push_msg(buffer.data(), static_cast<int>(count)) != 0)
    analyser.reset(new VEK_Device::DeviceMsgAnaly(kSearchBuffer));
  for (;;) {
    char* unit = nullptr;
    int len = 0, command = 0;
    dev_msg_sections sections;
    const int result = analyser->pop_msgex(unit, len, command, sections);
    if (result == 0) {
      // Shorter units (and media frames, which have no sections) name no
      // device: skipped.
      if (sections.size() >= kAnswerSections) answer(unit, sections);
      if (ending) return;
      continue;
    }
    // Bytes that are no packet are dropped, so the answers of later
    // datagrams are still cut.
    if (result == ERR_BAD_STREAM) analyser.reset(new VEK_Device::DeviceMsgAnaly(kSearchBuffer));
    break;
  }
  arm();
}

void DeviceManager::lan_search::answer(const char* unit, const dev_msg_sections& sections) {
  const std::string text = vek::str_format(
      "{\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"deviceip\":\"%s\",\"configurl\":\"%s\","
      "\"channelnum\":%s,\"version\":\"%s\"}",
      VEK_EVENT_LAN_SEARCH, vek::json::escape(dev_msg_Section2String(unit, sections, 3)).c_str(),
      sender.address().to_string().c_str(),
      vek::json::escape(dev_msg_Section2String(unit, sections, 46)).c_str(),
      vek::json::number(dev_msg_Section2String(unit, sections, 34)).c_str(),
      vek::json::escape(dev_msg_Section2String(unit, sections, 29)).c_str());
  control::GetInstance()->OnEventCB(0, text.c_str(), VEK_EVENT_LAN_SEARCH);
}

void DeviceManager::lan_search::release() {
  if (loop) loop->stop();
  if (thread) {
    if (thread->joinable()) thread->join();
    thread.reset();
  }
  running = false;
  ending = false;
  boost::system::error_code ignored;
  if (socket) socket->close(ignored);
  socket.reset();
  analyser.reset();
  loop.reset();  // with it any completion still queued, unrun
}

int DeviceManager::SetSearchParam(const char* broadcastAddress, int localPort) {
  if (broadcastAddress == nullptr || localPort < 0 || localPort > 65535) return ERR_INVALID_PARAM;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(broadcastAddress, ec);
  if (ec) return ERR_INVALID_PARAM;
  std::lock_guard<std::mutex> lk(g_searchParamLock);
  g_broadcastAddress = broadcastAddress;
  g_localPort = localPort;
  return 0;
}

std::string DeviceManager::search_packet(const std::tm& t) {
  std::string packet = vek::str_format("$$dc0000,0,C720,,,%02d%02d%02d %02d%02d%02d#",
                                       t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                       t.tm_min, t.tm_sec);
  const std::string length = vek::str_format("%04d", static_cast<int>(packet.size()) - 9);
  packet.replace(4, 4, length);
  return packet;
}

int DeviceManager::Search(int port) {
  // From the host's event 23 handler: the running search holds the port.
  if (t_search != nullptr) return ERR_SEND_FAILED;
  std::lock_guard<std::mutex> lk(m_searchLock);
  if (!m_search) m_search = std::make_shared<lan_search>();
  lan_search& s = *m_search;
  if (s.running) {
    if (!s.ending) return ERR_SEND_FAILED;  // the host stops a search first
    s.release();                            // asked to end from its handler
  }
  boost::asio::ip::address_v4 broadcast;
  unsigned short localPort = 0;
  search_target(broadcast, localPort);

  std::unique_ptr<boost::asio::io_context> loop(new boost::asio::io_context(1));
  std::unique_ptr<udp::socket> socket(new udp::socket(*loop));
  if (!open_bound(*socket, localPort)) return ERR_SEND_FAILED;
  send_once(*socket, search_packet(local_now()),
            udp::endpoint(broadcast, static_cast<unsigned short>(port)));

  s.analyser.reset(new VEK_Device::DeviceMsgAnaly(kSearchBuffer));
  s.loop = std::move(loop);
  s.socket = std::move(socket);
  s.arm();
  lan_search* search = &s;  // the registry holds it until after the join
  s.running = true;
  s.thread.reset(new std::thread([search] {
    t_search = search;
    try {
      search->loop->run();
    } catch (const std::exception& e) {
      VEK_LOG(1, "DeviceManager::Search() - the search ended: %s", e.what());
    }
  }));
  return 0;
}

int DeviceManager::StopSearch() {
  if (t_search != nullptr) {
    // Cannot wait for itself: the handler stops here and the rest is
    // released by whichever call comes next.
    lan_search* search = static_cast<lan_search*>(t_search);
    search->ending = true;
    search->loop->stop();
    return 0;
  }
  std::lock_guard<std::mutex> lk(m_searchLock);
  if (m_search && m_search->running) m_search->release();
  return 0;
}

int DeviceManager::DirectPtzCtrl(const char* address, int port, int channel, int command,
                                 int speed, int parameter) {
  if (address == nullptr || port < 1 || port > 65535) return ERR_INVALID_PARAM;
  boost::system::error_code ec;
  const boost::asio::ip::address_v4 to = boost::asio::ip::make_address_v4(address, ec);
  if (ec) return ERR_INVALID_PARAM;
  boost::asio::ip::address_v4 unused;
  unsigned short localPort = 0;
  search_target(unused, localPort);
  boost::asio::io_context loop(1);
  udp::socket socket(loop);
  if (!open_bound(socket, localPort)) return ERR_SEND_FAILED;
  const std::string body =
      vek::str_format(",0,C1111,,,%s,%d,%d,%d,%d,", dev_msg_curtime_string().c_str(), channel,
                      CDevice::get_ptz_action(command), speed, parameter);
  send_once(socket, CDevice::build_packet(body), udp::endpoint(to, static_cast<unsigned short>(port)));
  return 0;
}

void DeviceManager::stop_lan() {
  try {
    {
      std::lock_guard<std::mutex> lk(m_searchLock);
      if (m_search && m_search->running) m_search->release();
    }
    boost::shared_ptr<NetManager> net;
    {
      std::lock_guard<std::mutex> lk(m_directLock);
      net = m_directNet;
    }
    if (net) net->Uninit();  // joins every link's thread
  } catch (const std::exception& e) {
    VEK_LOG(1, "DeviceManager::stop_lan() - %s", e.what());
  }
}

}  // namespace device
}  // namespace vek
