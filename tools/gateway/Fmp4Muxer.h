#pragma once
// vek::gateway::Fmp4Muxer: H.264 frames into fragmented MP4 through
// libavformat's MP4 muxer: an init segment (ftyp, moov with the parameter
// sets), then movie fragments (moof, mdat) cut where the caller says. The
// bytes go to a sink: a string for the live outputs (a fragment per frame,
// so a viewer's picture waits for no later frame), a file for recordings
// (a fragment per key frame or second, so a killed gateway leaves a file
// playable up to its last fragment).
//
// Ownership: a plain object; the sink is the caller's and must outlive it.
// Thread safety: none; one stream's frames on one thread at a time.

#include <cstdint>
#include <functional>
#include <string>

#include "H264Timeline.h"

struct AVFormatContext;
struct AVPacket;

namespace vek {
namespace gateway {

class Fmp4Muxer {
 public:
  // Takes the muxer's bytes; false stops the muxer (a write failed).
  using Sink = std::function<bool(const unsigned char* data, std::size_t size)>;

  Fmp4Muxer() = default;
  ~Fmp4Muxer();
  Fmp4Muxer(const Fmp4Muxer&) = delete;
  Fmp4Muxer& operator=(const Fmp4Muxer&) = delete;

  // Writes the init segment to `sink`; false with `error`. The parameter
  // sets (Annex B SPS and PPS) and the size come from the stream's timeline.
  bool open(const std::string& parameterSets, int width, int height, Sink sink, std::string& error);
  bool is_open() const { return m_context != nullptr; }
  // Adds a frame; with `cut` the fragment ends after it and goes to the sink.
  bool write(const VideoFrame& frame, bool cut);
  // Ends the fragment in progress, if any, and hands it to the sink.
  bool cut();
  // Ends the file (what is pending, and the fragment index); the muxer closes.
  bool finish();
  // The decode time of the first frame written, for times in the file.
  std::int64_t first_dts_us() const { return m_firstDts; }

 private:
  static int on_write(void* opaque, std::uint8_t* data, int size);
  void close();

  AVFormatContext* m_context = nullptr;
  AVPacket* m_packet = nullptr;
  unsigned char* m_ioBuffer = nullptr;
  Sink m_sink;
  bool m_failed = false;
  std::int64_t m_firstDts = -1;
};

}  // namespace gateway
}  // namespace vek
