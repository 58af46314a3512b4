#pragma once
// vek::gateway::Mp4Recording: one stream's video recorded as MP4 files
// (the Recorder's --record-format mp4), a file per segment.
//
// Segments: a segment begins at a key frame that carries its parameter
// sets; the next one begins at the first key frame kSegment of stream time
// (the frames' decode times) later, or at a key frame whose parameter sets
// differ. Frames before the first such key frame are skipped (counted).
// Each file is fragmented MP4 through libavformat (Fmp4Muxer): the init
// segment, then fragments that begin at every key frame and end at the
// latest kFragment of stream time after they began, each written to the
// file in one write when it ends. So a file can be read while it grows, and
// a gateway killed mid-segment leaves it playable up to its last whole
// fragment; a segment that ends gets the muxer's trailer (the fragment
// index) and is whole. The device's access units go into the file as they
// came (the muxer only turns start codes into lengths).
//
// Files: Output makes and ends them (the Recorder's, with the record lines
// and the retention index); `begin` gets the wall-clock time of the
// segment's first frame. A write that fails ends the segment; the frames up
// to the next key frame are lost (counted), and the next segment is tried
// there.
//
// Ownership: the Recorder's video sink owns it and its Output outlives it.
// Thread safety: none; the recording's lock is held around every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Fmp4Muxer.h"
#include "H264Timeline.h"

namespace vek {
namespace gateway {

class Mp4Recording {
 public:
  static constexpr std::chrono::milliseconds kFragment{1000};

  struct Output {
    virtual ~Output() = default;
    // A new file for a segment beginning at `start`; false when it cannot
    // be made (the owner keeps why).
    virtual bool begin(std::chrono::system_clock::time_point start) = 0;
    // Bytes of the file; false when the write failed (the owner keeps why).
    virtual bool write(const unsigned char* data, std::size_t size) = 0;
    // The file is complete (or failed): `frames` in it, `reason` why it ended.
    virtual void end(std::uint64_t frames, const std::string& reason) = 0;
  };

  Mp4Recording(std::chrono::seconds segment, Output& output) : m_segment(segment), m_output(output) {}
  ~Mp4Recording() = default;
  Mp4Recording(const Mp4Recording&) = delete;
  Mp4Recording& operator=(const Mp4Recording&) = delete;

  // A frame as the device sent it (one access unit, Annex B); `arrivalUs`
  // steady time, for streams without usable time stamps.
  void frame(const unsigned char* data, std::size_t size, long long timestamp, std::int64_t arrivalUs,
             std::chrono::system_clock::time_point wall);
  // Writes out a fragment that has waited kFragment of steady time for its
  // end (a stream gone quiet), so its file shows what came.
  void flush_if_quiet(std::int64_t arrivalUs);
  // Ends the segment in progress (the trailer) with `reason`.
  void close(const std::string& reason);

  bool in_segment() const { return m_open; }
  std::uint64_t frames() const { return m_frames; }   // written, all segments
  std::uint64_t skipped() const { return m_skipped; } // before a segment could begin
  std::uint64_t lost() const { return m_lost; }       // of segments whose write failed
  std::uint64_t segments() const { return m_segments; }

 private:
  bool begin_segment(const VideoFrame& f, std::chrono::system_clock::time_point wall);
  void end_segment(const std::string& reason);
  // Ends the fragment in progress and writes it; false when the write failed.
  bool cut();
  bool write_out();

  const std::chrono::seconds m_segment;
  Output& m_output;
  H264Timeline m_timeline;
  Fmp4Muxer m_muxer;
  std::string m_pending;  // the muxer's bytes not yet in the file
  bool m_open = false;
  bool m_failed = false;  // the write failed: lose frames until the next key frame
  std::string m_parameterSets;  // of the segment in progress
  std::int64_t m_segmentDts = 0;
  std::int64_t m_fragmentDts = 0;
  std::int64_t m_lastArrival = 0;
  bool m_fragmentPending = false;
  std::uint64_t m_fragmentFrames = 0;  // in the fragment in progress
  std::uint64_t m_segmentFrames = 0;
  std::uint64_t m_frames = 0;
  std::uint64_t m_skipped = 0;
  std::uint64_t m_lost = 0;
  std::uint64_t m_segments = 0;
};

}  // namespace gateway
}  // namespace vek
