#pragma once
// vek::sim::MediaClip: the frames a simulated device streams, one access
// unit per media frame. Loaded from an H.264 Annex-B file (split at access
// unit boundaries: an access unit delimiter, SPS, PPS or SEI after a coded
// slice, or a slice whose first_mb_in_slice is 0 after another slice) or
// made from given frames. The frames laid end to end are the file, byte
// for byte (bytes before the first start code go with the first frame).
//
// The frame rate comes from the timing information of the first SPS when
// it has one (time_scale / (2 * num_units_in_tick)); 0 otherwise.
//
// Ownership: a plain value, shared read-only by every device of a fleet
// (shared_ptr<const MediaClip>). Thread safety: const methods from any thread.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vek {
namespace sim {

class MediaClip {
 public:
  // Largest frame a media packet can carry (payload length field, less the
  // 8-byte time stamp, within the receiver's 24,575,999-byte limit).
  static constexpr std::size_t kMaxFrame = 24575999 - 16;

  // False (and `error` says why) when the bytes hold no start code or a
  // frame is larger than kMaxFrame.
  static bool from_annexb(std::string bytes, MediaClip& out, std::string& error);
  static bool load(const std::string& path, MediaClip& out, std::string& error);
  // Frames as given (none may be empty or larger than kMaxFrame).
  static MediaClip from_frames(const std::vector<std::string>& frames, double frameRate);

  std::size_t size() const { return m_frames.size(); }
  bool empty() const { return m_frames.empty(); }
  const char* frame_data(std::size_t i) const { return m_bytes.data() + m_frames[i].first; }
  std::size_t frame_size(std::size_t i) const { return m_frames[i].second; }
  std::string frame(std::size_t i) const { return std::string(frame_data(i), frame_size(i)); }
  std::size_t total_bytes() const { return m_bytes.size(); }
  double frame_rate() const { return m_frameRate; }

 private:
  std::string m_bytes;
  std::vector<std::pair<std::size_t, std::size_t>> m_frames;  // offset, size
  double m_frameRate = 0;
};

// Frames per second from an SPS NAL unit (without start code, with its
// header byte); 0 when it has no timing information or cannot be read.
double sps_frame_rate(const char* nal, std::size_t size);

}  // namespace sim
}  // namespace vek
