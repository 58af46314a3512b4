#pragma once
// Parameters every server, client and connection is built with, and the
// connection event numbers their callback receives.

namespace COMMON {

class connObj;

// Connection events: second argument of the callback.
enum {
  CONN_EVENT_CONNECT_FAILED = -1,  // outgoing connect failed; null connection
  CONN_EVENT_CONNECTED = 0,        // addresses known, reading about to start
  CONN_EVENT_CLOSED = 1,           // closed by an error; at most once, never after stop()
  CONN_EVENT_DATA = 2,             // data = read buffer, len = byte count
  CONN_EVENT_SENT = 3,             // data carries the chunk length (not a pointer), len = bytes written
};

// Connection event callback: (connection, event, data, len, llNetUser).
// Its result is ignored.
typedef int (*NET_EVENT_FN)(connObj* conn, int event, unsigned char* data, int len,
                            long long user);

// Copied by value into every server, client and connection.
struct ST_NET_PARAM {
  char szIp[30];            // address text (client only); need not be NUL-terminated
  unsigned short usPort;    // port to listen on or connect to
  NET_EVENT_FN fnNetEvent;  // may be null: events are then dropped
  long long llNetUser;      // last argument of every callback
};

static_assert(sizeof(ST_NET_PARAM) == 48, "ST_NET_PARAM is 48 bytes");

}  // namespace COMMON
