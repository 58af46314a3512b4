#pragma once
// vek::net::ARP_tag: one message record, made by the dispatcher from a cut
// unit or a connection event and handed to the connection's record handler;
// the event kinds records carry and the table that maps a command number or
// media frame type to its kind.
//
// Ownership: the dispatcher (NetManager) owns every record it makes, from
// creation until the handler hands it back (NetComplete / NetCancel), its
// connection is closed (CloseConn), or Uninit. A handler must not use a
// record after handing it back. Records made on the stack by other code
// (a connection to close) are never in the dispatcher's map.

#include <atomic>
#include <functional>

namespace COMMON {
class connObj;
}

namespace vek {
namespace net {

struct ARP_tag {
  COMMON::connObj* pConn = nullptr;  // connection the record came from
  int nCmd = 0;                      // command number or media frame type; 0 for connection events
  // The unit's bytes: a NUL-terminated copy of a text unit or connection
  // event text; a media frame's bytes (while its record is being handed to
  // its handler they may lie in the connection's read buffer, unterminated).
  char* pData = nullptr;
  int nDataLen = 0;                  // bytes of pData without the terminator
  int nReserved = 0;                 // always 0
  int nEventType = 0;                // EVENT_TYPE_*
  std::function<void(ARP_tag*)> fnComplete;  // empty in records the dispatcher makes
  // The dispatcher's own: where the record stands (0 in records others
  // make), and a frame's bytes it copied out of the read buffer.
  std::atomic<int> nHeld{0};
  char* pOwnedData = nullptr;
  // The registry's entry of the connection, when the connection is bound
  // (see NetManager::Bind); null otherwise.
  const void* pBinding = nullptr;
};

// Event kinds (nEventType). 9, 10, 15 and 16 are not used.
enum {
  EVENT_TYPE_NONE = 0,            // not a known number: no record
  EVENT_TYPE_ONLINE = 1,          // connection established
  EVENT_TYPE_OFFLINE = 2,         // signalling connection closed; pData = device id
  EVENT_TYPE_KIND3 = 3,           // produced by nothing; ignored
  EVENT_TYPE_REGISTER = 4,        // V98, V99, V101
  EVENT_TYPE_HEART = 5,           // V114, heartbeat with position
  EVENT_TYPE_ALARM = 6,           // V201 to V251
  EVENT_TYPE_FRAME = 7,           // media frame without a known code
  EVENT_TYPE_SEARCH_DATA = 8,     // 0x6101
  EVENT_TYPE_HEART_REQ = 11,      // V109
  EVENT_TYPE_MEDIA_REG = 12,      // V102
  EVENT_TYPE_MEDIA_HEART = 13,    // 0x6005, command number 0
  EVENT_TYPE_AUDIO_REG = 14,      // V105
  EVENT_TYPE_FRAME_DB = 17,       // 0x6011, "00db"
  EVENT_TYPE_FRAME_DC = 18,       // 0x6012, "00dc"
  EVENT_TYPE_FRAME_WB = 19,       // 0x6013, 0x6411, "00wb"
  EVENT_TYPE_FRAME_DH = 20,       // 0x6015, 0x6401, "00dh"
  EVENT_TYPE_SEARCH_REG = 21,     // V108
  EVENT_TYPE_REPLAY_REG = 22,     // V104
  EVENT_TYPE_REPLAY_DI = 23,      // 0x6701
  EVENT_TYPE_REPLAY_DB = 24,      // 0x6702
  EVENT_TYPE_REPLAY_DC = 25,      // 0x6703
  EVENT_TYPE_REPLAY_WB = 26,      // 0x6704, 0x6705
  EVENT_TYPE_SNAP_REG = 27,       // V107
  EVENT_TYPE_FILE_DATA = 28,      // 0x6102
  EVENT_TYPE_ALARM_EX = 29,       // V252 to V275
  EVENT_TYPE_DOWN_REG = 30,       // V103
  EVENT_TYPE_UPGRADE_REG = 31,    // V106
  EVENT_TYPE_ANSWER = 32,         // V100, answer to a 'C' command
  EVENT_TYPE_UPGRADE_FINISH = 33, // 0x6501
  EVENT_TYPE_COM_TRAN = 34,       // V600
  EVENT_TYPE_AUDIO_COM = 35,      // V130
  EVENT_TYPE_MEDIA_OFFLINE = 36,  // media connection closed; pData = "deviceid" and "guid" members
  EVENT_TYPE_V110 = 37,           // V110; ignored
};

// Kind of a command number ('V' and 'C' alike) or media frame type;
// EVENT_TYPE_NONE for every number not in the table, negative ones included.
int GetEventType(int number);

}  // namespace net
}  // namespace vek
