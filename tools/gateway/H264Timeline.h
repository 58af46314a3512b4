#pragma once
// vek::gateway::H264Timeline: what the muxers need to know of a device's
// H.264 access units (Annex B, one per frame, in decode order) before they
// can put them in a container: which are key frames, the picture size, the
// parameter sets, and a decode and a presentation time for each.
//
// libavcodec's H.264 parser reads the slice headers (key frame, picture
// order count, size); the parameter sets are the SPS and PPS units of the
// last key frame. Times: the device's time stamps where they are usable
// (microseconds apart by a frame interval; milliseconds are taken too),
// else the arrival time. The presentation time follows the picture order
// within a group of pictures, kReorder frames after the decode time, so a
// stream with B-frames shows in display order and one without keeps a
// constant offset.
//
// Ownership: a plain object per stream. Thread safety: none; the stream's
// frames come on one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

struct AVCodecParserContext;
struct AVCodecContext;

namespace vek {
namespace gateway {

// One frame as the outputs take it.
struct VideoFrame {
  std::shared_ptr<const std::string> bytes;  // the access unit, Annex B, as the device sent it
  bool key = false;                          // holds an IDR picture
  std::int64_t dtsUs = 0;                    // from the stream's first frame
  std::int64_t ptsUs = 0;
  std::int64_t durationUs = 40000;
};

class H264Timeline {
 public:
  static constexpr int kReorder = 2;  // frames between decode and presentation

  H264Timeline();
  ~H264Timeline();
  H264Timeline(const H264Timeline&) = delete;
  H264Timeline& operator=(const H264Timeline&) = delete;

  // Fills `out` for an access unit; false when it holds no picture (the
  // parser found no slice).
  bool add(std::shared_ptr<const std::string> au, long long deviceTimestamp, std::int64_t arrivalUs, VideoFrame& out);

  // The presentation time of another payload of the stream (its audio) at
  // `deviceTimestamp`, on the frames' time line (microseconds from the
  // first frame's decode time, in step with a picture of the same time
  // stamp); -1 before a frame came.
  std::int64_t stream_time(long long deviceTimestamp, std::int64_t arrivalUs) const;

  // SPS and PPS of the last key frame, Annex B; empty before one came.
  const std::string& parameter_sets() const { return m_parameterSets; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  // The MSE codec string, "avc1.PPCCLL" from the SPS.
  std::string codec() const;

 private:
  std::int64_t device_time(long long deviceTimestamp, std::int64_t arrivalUs);

  AVCodecParserContext* m_parser = nullptr;
  AVCodecContext* m_context = nullptr;
  std::string m_parameterSets;
  std::string m_sps;
  int m_width = 0;
  int m_height = 0;
  // Times.
  bool m_started = false;
  long long m_firstTimestamp = 0;
  std::int64_t m_firstArrival = 0;
  int m_unit = 0;  // device time stamp unit in microseconds: 1, 1000; 0 not known yet, -1 arrival
  std::int64_t m_offset = 0;  // added to the device's times after a jump
  std::int64_t m_lastDts = -1;
  std::int64_t m_interval = 40000;  // until a frame interval is seen
  bool m_intervalSeen = false;
  std::int64_t m_gopDts = 0;  // decode time of the group's key frame
  int m_pocStep = 2;
};

}  // namespace gateway
}  // namespace vek
