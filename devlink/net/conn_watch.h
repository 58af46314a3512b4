#pragma once
// COMMON::conn_watch: the connections of a server that have something due,
// so its housekeeping visits them and not the whole fleet: those writing
// (looked at for a stall) and those stopped (reclaimed once their grace has
// passed). A connection enters itself when it starts writing and when it
// stops; the housekeeping takes the lists, keeps what is still due and
// gives it back.
//
// The entries are addresses, never followed by the watch: the housekeeping
// follows an entry only through the server's connection map, which holds
// every connection it names alive.
//
// Ownership: shared by the server and every connection it accepted, so a
// connection that outlives its server (held by a sender) still enters
// itself safely.
//
// Thread safety: any thread.

#include <mutex>
#include <vector>

namespace COMMON {

class connObj;

class conn_watch {
 public:
  void writing(connObj* conn) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_writing.push_back(conn);
  }
  void stopped(connObj* conn) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_stopped.push_back(conn);
  }
  std::vector<connObj*> take_writing() { return take(m_writing); }
  std::vector<connObj*> take_stopped() { return take(m_stopped); }
  // Entries taken and still due.
  void keep_writing(const std::vector<connObj*>& conns) { append(m_writing, conns); }
  void keep_stopped(const std::vector<connObj*>& conns) { append(m_stopped, conns); }

 private:
  std::vector<connObj*> take(std::vector<connObj*>& from) {
    std::vector<connObj*> out;
    std::lock_guard<std::mutex> lk(m_lock);
    out.swap(from);
    return out;
  }
  void append(std::vector<connObj*>& to, const std::vector<connObj*>& conns) {
    if (conns.empty()) return;
    std::lock_guard<std::mutex> lk(m_lock);
    to.insert(to.end(), conns.begin(), conns.end());
  }

  std::mutex m_lock;
  std::vector<connObj*> m_writing;
  std::vector<connObj*> m_stopped;
};

}  // namespace COMMON
