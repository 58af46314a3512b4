#pragma once
// COMMON::conn_ref: a connection as named by something that may outlive it
// (a session's signalling connection, a task's media link, a registry
// entry, an upgrade sender). It reaches that very connection and no other:
// once the connection is destroyed, lock() gives null and refers_to() is
// false, even when a new connection now has its address. Holding one keeps
// nothing alive.
//
// Thread safety: a plain value. Copies may be used on any thread; one
// conn_ref shared between threads needs its holder's lock.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "net/connObj.h"

namespace COMMON {

class conn_ref {
 public:
  conn_ref() = default;
  // From a connection that is alive now: one raising an event, or the
  // connection of a record being dispatched. Null gives an empty reference.
  explicit conn_ref(connObj* conn)
      : m_conn(conn != nullptr ? conn->weak_from_this() : boost::weak_ptr<connObj>()),
        m_address(conn) {}

  // The connection, kept alive while the result is held; null once it is
  // gone (or when empty).
  boost::shared_ptr<connObj> lock() const { return m_conn.lock(); }
  // True when `conn`, a connection alive now, is the one named here: same
  // address and the named one not destroyed (two live connections never
  // share an address).
  bool refers_to(const connObj* conn) const {
    return conn != nullptr && conn == m_address && !m_conn.expired();
  }
  // Both name the same connection (alive or not).
  bool same_as(const conn_ref& other) const {
    return m_address == other.m_address && !m_conn.owner_before(other.m_conn) &&
           !other.m_conn.owner_before(m_conn);
  }
  bool empty() const { return m_address == nullptr; }
  // The address named: a map key or a log line, never to be dereferenced.
  connObj* address() const { return m_address; }
  void reset() {
    m_conn.reset();
    m_address = nullptr;
  }

 private:
  boost::weak_ptr<connObj> m_conn;
  connObj* m_address = nullptr;
};

}  // namespace COMMON
