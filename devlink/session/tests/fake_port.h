/*
 * Implements the session's port in memory: calls append to plain vectors or raise a counter, and a
 * test compares these with what it expected. One mutex guards the recording, so calls may come
 * from several threads. sends() copies under that mutex, while a test that reads the public fields
 * directly must first be sure that no call is running.
 */
#pragma once
// A session's port for tests that make a session without a registry: it
// records what the session sends, closes and raises, and answers with the
// media address it was given.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devlink/vek_errors.h"
#include "session/session_port.h"
#include "session/upgrade_image.h"

namespace vek {
namespace testsupport {

class FakePort final : public vek::device::session_port {
 public:
  struct Event {
    long long user;
    std::string text;
    int type;
  };

  int send(COMMON::connObj* conn, const char* data, int len) override {
    std::lock_guard<std::mutex> lk(m_lock);
    // Stored before the result is chosen, so a send on a null connection is recorded too, although
    // it returns ERR_NOT_FOUND. Null data becomes an empty text whatever `len` says.
    sent.emplace_back(conn, std::string(data != nullptr ? data : "", data != nullptr ? len : 0));
    return conn != nullptr ? sendResult : ERR_NOT_FOUND;
  }
  // The owner can be dropped because send() copies the bytes. send() also takes the lock, which is
  // not recursive, so it must not be held here.
  int send_shared(COMMON::connObj* conn, std::shared_ptr<const void>, const char* data, int len) override {
    return send(conn, data, len);
  }
  std::shared_ptr<const vek::device::upgrade_image> upgrade_file(const std::string& path) override {
    return images.get(path);
  }
  void close(COMMON::connObj* conn) override {
    std::lock_guard<std::mutex> lk(m_lock);
    closed.push_back(conn);
  }
  void raise_event(long long user, const char* text, int eventType) override {
    std::lock_guard<std::mutex> lk(m_lock);
    events.push_back({user, text != nullptr ? text : "", eventType});
  }
  void deliver_frame(void*, unsigned char*, int, long long, int, int) override {
    std::lock_guard<std::mutex> lk(m_lock);
    ++frames;
  }
  void media_address(std::string& ip, int& port) override {
    ip = mediaIp;
    port = mediaPort;
  }
  bool alarms_of_all() override { return false; }
  void forget_link(COMMON::connObj* conn) override {
    std::lock_guard<std::mutex> lk(m_lock);
    forgotten.push_back(conn);
  }
  const vek::device::st_device_task* link_task(COMMON::connObj*) override { return nullptr; }

  std::vector<std::pair<COMMON::connObj*, std::string>> sends() {
    std::lock_guard<std::mutex> lk(m_lock);
    return sent;
  }

  std::string mediaIp = "10.1.2.3";
  int mediaPort = 6688;
  int sendResult = 0;
  std::vector<std::pair<COMMON::connObj*, std::string>> sent;
  std::vector<COMMON::connObj*> closed;
  std::vector<COMMON::connObj*> forgotten;
  std::vector<Event> events;
  int frames = 0;
  vek::device::upgrade_image_cache images;

 private:
  std::mutex m_lock;
};

}  // namespace testsupport
}  // namespace vek
