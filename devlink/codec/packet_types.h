#pragma once
// The media packet types of the device protocol ("@@" packets), named once
// for every business and the dispatcher's kind table.

namespace vek {
namespace media {

// To the device.
constexpr unsigned kTypeLinkAnswer = 0x6000;    // answer to a live, search, replay or upgrade link
constexpr unsigned kTypeLinkControl = 0x6005;   // media heartbeat, stream PTZ, download and talk link answers
constexpr unsigned kTypeEndOfSession = 0x6105;  // after an upgrade's result
constexpr unsigned kTypeTalkAudio = 0x6411;     // the host's audio on a talk link (and the device's)
constexpr unsigned kTypeTalkAnswer = 0x6401;    // the talk link's second answer
// From the device, and both ways for data.
constexpr unsigned kTypeFrameDb = 0x6011;
constexpr unsigned kTypeFrameDc = 0x6012;
constexpr unsigned kTypeFrameWb = 0x6013;
constexpr unsigned kTypeFrameDh = 0x6015;
constexpr unsigned kTypeSearchResult = 0x6101;
constexpr unsigned kTypeFileData = 0x6102;      // download data, and upgrade chunks to the device
constexpr unsigned kTypeUpgradeResult = 0x6501;
constexpr unsigned kTypeReplayDescription = 0x6701;
constexpr unsigned kTypeReplayDb = 0x6702;
constexpr unsigned kTypeReplayDc = 0x6703;
constexpr unsigned kTypeReplayWb = 0x6704;
constexpr unsigned kTypeReplayWbOther = 0x6705;

}  // namespace media
}  // namespace vek
