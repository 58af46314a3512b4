#pragma once
// vek::device::st_device_task: one business task of a session (one host
// request with its media link), and the business identifiers that key it.
//
// Ownership: the session's task map owns every task (by counted pointer, so
// a sending thread that still uses a task the host has just closed keeps its
// memory until it is done). The task's address is the handle the host
// receives; it is only ever looked up, never dereferenced unchecked.
//
// Thread safety: the fields are read and written under the owning session's
// task lock; code that sends works on a copy taken under that lock.

#include <string>

#include "codec/str_format.h"
#include "net/conn_ref.h"

namespace vek {
namespace device {

enum em_buss_type {
  BUSS_NONE = 0,
  BUSS_LIVE = 1,       // live video
  BUSS_TALK = 2,       // two-way talk
  BUSS_SEARCH = 3,     // record search
  BUSS_SNAP_DOWN = 4,  // snapshot download
  BUSS_CAPTURE = 5,    // capture
  BUSS_REPLAY = 6,     // replay
  BUSS_UPGRADE = 7,    // firmware upgrade
  BUSS_FILE_DOWN = 8,  // file download
};

struct st_task_live {
  int channel;
  int stream_type;
};
struct st_task_search {
  int file_type;
  int channel;
  char begin_time[24];
  char end_time[24];
};
struct st_task_snap_down {
  char file_name[128];
};
struct st_task_replay {
  int channel;
  char file_name[128];
  int param1;
  int param2;
  int param3;
  int replay_index;
};
struct st_task_upgrade {
  char file_name[128];
  int file_size;
  char extra_text[32];
  int value;  // always 48
};
struct st_task_file_down {
  char file_name[128];
  int ex_param;
};

struct st_device_task {
  int buss_type;         // em_buss_type
  int sent;              // 1 once the open command was sent (or taken as sent)
  char session_id[64];   // NUL-padded; all 64 bytes may be used
  char media_ip[20];     // NUL-terminated
  int media_port;
  COMMON::conn_ref conn;  // the media connection once registered
  // The business part: the parts of different businesses share storage.
  union {
    st_task_live live;
    st_task_search search;
    st_task_snap_down snap_down;
    st_task_replay replay;
    st_task_upgrade upgrade;
    st_task_file_down file_down;
  };
};

// Business identifiers, the keys of a session's business map.
inline std::string make_buss_id(int type) { return vek::str_format("%d", type); }
inline std::string make_buss_id(int type, int channel, int streamType) {
  return vek::str_format("%d_%d_%d", type, channel, streamType);
}
inline std::string make_buss_id_replay(int type, const char* fileName, int replayIndex) {
  return vek::str_format("%d_%s_%d", type, fileName != nullptr ? fileName : "", replayIndex);
}
inline std::string make_buss_id_file(int type, const char* fileName) {
  return vek::str_format("%d_%s", type, fileName != nullptr ? fileName : "");
}

}  // namespace device
}  // namespace vek
