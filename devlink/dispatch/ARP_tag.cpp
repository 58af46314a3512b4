/*
 * Sorts command numbers and media frame types through one stateless table; the kind returned
 * decides whether the dispatcher makes a record and whether it marks the connection as signalling
 * or media.
 */
#include "dispatch/ARP_tag.h"
#include "codec/packet_types.h"

#include "svcommon/vek_log.h"

namespace vek {
namespace net {

int GetEventType(int number) {
  // Tested before the switch: 251 is still a plain alarm, 252 already the extended kind, while 200
  // and 276 fall through to no kind.
  if (number >= 201 && number <= 251) return EVENT_TYPE_ALARM;
  if (number >= 252 && number <= 275) return EVENT_TYPE_ALARM_EX;
  switch (number) {
    case 0: return EVENT_TYPE_MEDIA_HEART;
    case 98:
    case 99:
    case 101: return EVENT_TYPE_REGISTER;
    case 100: return EVENT_TYPE_ANSWER;
    // The kinds of 102 to 108 make note_unit mark a media link, so its close is reported as
    // EVENT_TYPE_MEDIA_OFFLINE.
    case 102: return EVENT_TYPE_MEDIA_REG;
    case 103: return EVENT_TYPE_DOWN_REG;
    case 104: return EVENT_TYPE_REPLAY_REG;
    case 105: return EVENT_TYPE_AUDIO_REG;
    case 106: return EVENT_TYPE_UPGRADE_REG;
    case 107: return EVENT_TYPE_SNAP_REG;
    case 108: return EVENT_TYPE_SEARCH_REG;
    case 109: return EVENT_TYPE_HEART_REQ;
    case 110: return EVENT_TYPE_V110;
    case 114: return EVENT_TYPE_HEART;
    case 130:
      VEK_LOG(4, "[devlink]GetEventType() - tdnV_CMD_AUDIO_COM received.");
      return EVENT_TYPE_AUDIO_COM;
    case 600: return EVENT_TYPE_COM_TRAN;
    case vek::media::kTypeLinkControl: return EVENT_TYPE_MEDIA_HEART;
    case vek::media::kTypeFrameDb: return EVENT_TYPE_FRAME_DB;
    case vek::media::kTypeFrameDc: return EVENT_TYPE_FRAME_DC;
    case vek::media::kTypeFrameWb: return EVENT_TYPE_FRAME_WB;
    case vek::media::kTypeFrameDh: return EVENT_TYPE_FRAME_DH;
    case vek::media::kTypeSearchResult: return EVENT_TYPE_SEARCH_DATA;
    case vek::media::kTypeFileData: return EVENT_TYPE_FILE_DATA;
    // Shares its kind with 0x6015; only the record's nCmd tells them apart.
    case vek::media::kTypeTalkAnswer: return EVENT_TYPE_FRAME_DH;
    case vek::media::kTypeTalkAudio: return EVENT_TYPE_FRAME_WB;
    case vek::media::kTypeUpgradeResult: return EVENT_TYPE_UPGRADE_FINISH;
    case vek::media::kTypeReplayDescription: return EVENT_TYPE_REPLAY_DI;
    case vek::media::kTypeReplayDb: return EVENT_TYPE_REPLAY_DB;
    case vek::media::kTypeReplayDc: return EVENT_TYPE_REPLAY_DC;
    case vek::media::kTypeReplayWb:
    case vek::media::kTypeReplayWbOther: return EVENT_TYPE_REPLAY_WB;
    // The dispatcher drops such a unit without a record. Frame types from 0x8000 arrive
    // sign-extended, 0xFFFF as -1, and end here.
    default: return EVENT_TYPE_NONE;
  }
}

}  // namespace net
}  // namespace vek
