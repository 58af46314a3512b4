/*
 * Sorts one stream's frames into segments and fragments and counts what became of them. A frame
 * gets its decode time from m_timeline, may end or begin a segment, then passes through m_muxer,
 * whose callback gathers bytes in m_pending until write_out hands them to the Output. Two flags
 * steer this: m_open says a file is in progress, and m_failed decides whether frames dropped
 * before the next key frame count as lost or as skipped.
 */
#include "Mp4Recording.h"

namespace vek {
namespace gateway {

void Mp4Recording::frame(const unsigned char* data, std::size_t size, long long timestamp, std::int64_t arrivalUs,
                         std::chrono::system_clock::time_point wall) {
  if (data == nullptr || size == 0) return;
  VideoFrame f;
  if (!m_timeline.add(std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size), timestamp,
                      arrivalUs, f)) {
    ++m_skipped;  // no picture in it: nothing an MP4 sample could hold
    return;
  }
  m_lastArrival = arrivalUs;
  if (f.key) {
    // Times are in microseconds, so a 60 s segment becomes 60000000: a key frame 59.9 s after
    // m_segmentDts stays in the file and merely starts a fragment, one at 60 s starts a new file.
    const bool next = !m_open || m_timeline.parameter_sets() != m_parameterSets ||
                      f.dtsUs - m_segmentDts >= std::chrono::duration_cast<std::chrono::microseconds>(m_segment).count();
    if (m_open && next) {
      end_segment("segment");
    } else if (m_open && !cut()) {
      end_segment("write failed");
    }
    if (!m_open && !begin_segment(f, wall)) {
      ++(m_failed ? m_lost : m_skipped);
      return;
    }
  } else if (!m_open) {
    ++(m_failed ? m_lost : m_skipped);
    return;
  }
  if (!m_fragmentPending) m_fragmentDts = f.dtsUs;
  if (!m_muxer.write(f, false)) {
    end_segment("write failed");
    ++m_lost;
    return;
  }
  m_fragmentPending = true;
  ++m_fragmentFrames;
  ++m_segmentFrames;
  ++m_frames;
  const std::int64_t fragmentUs = std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count();
  // The frame's own duration counts: with 40 ms frames from time 0, the 25th starts at 960 ms,
  // ends at 1000 ms and closes the fragment.
  if (f.dtsUs + f.durationUs - m_fragmentDts >= fragmentUs && !cut()) end_segment("write failed");
}

void Mp4Recording::flush_if_quiet(std::int64_t arrivalUs) {
  const std::int64_t fragmentUs = std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count();
  if (m_open && m_fragmentPending && arrivalUs - m_lastArrival >= fragmentUs && !cut()) end_segment("write failed");
}

void Mp4Recording::close(const std::string& reason) { end_segment(reason); }

bool Mp4Recording::begin_segment(const VideoFrame& f, std::chrono::system_clock::time_point wall) {
  if (m_timeline.parameter_sets().empty()) return false;  // an IDR without them: wait for one that has them
  if (!m_output.begin(wall)) {
    m_failed = true;
    return false;
  }
  m_pending.clear();
  std::string why;
  const bool opened = m_muxer.open(
      m_timeline.parameter_sets(), m_timeline.width(), m_timeline.height(),
      [this](const unsigned char* data, std::size_t size) {
        m_pending.append(reinterpret_cast<const char*>(data), size);
        return true;
      },
      why);
  if (!opened || !write_out()) {
    m_muxer.finish();
    // The output has begun a file by now, so it must be told of the end even with no frame in it.
    m_output.end(0, opened ? "write failed" : why);
    m_failed = true;
    return false;
  }
  m_open = true;
  m_failed = false;
  m_parameterSets = m_timeline.parameter_sets();
  m_segmentDts = f.dtsUs;
  m_segmentFrames = 0;
  m_fragmentFrames = 0;
  m_fragmentPending = false;
  ++m_segments;
  return true;
}

void Mp4Recording::end_segment(const std::string& reason) {
  if (!m_open) return;
  m_open = false;
  const bool written = !m_failed && m_muxer.finish() && write_out();
  if (!written) {
    // The fragment in progress never reached the file.
    m_lost += m_fragmentFrames;
    // Frames join the totals when they are muxed, so a failure takes them back: with 250 counted
    // and 10 in the fragment, the file is reported with 240.
    m_frames -= m_fragmentFrames;
    m_segmentFrames -= m_fragmentFrames;
    m_failed = true;
  }
  m_fragmentFrames = 0;
  m_fragmentPending = false;
  m_pending.clear();
  m_output.end(m_segmentFrames, written ? reason : "write failed");
}

// A failure leaves m_fragmentFrames standing, because the caller then runs end_segment, which
// needs it to move those frames to m_lost.
bool Mp4Recording::cut() {
  if (!m_fragmentPending) return true;
  m_fragmentPending = false;
  if (!m_muxer.cut() || !write_out()) {
    m_failed = true;
    return false;
  }
  m_fragmentFrames = 0;
  return true;
}

bool Mp4Recording::write_out() {
  if (m_pending.empty()) return true;
  const bool ok = m_output.write(reinterpret_cast<const unsigned char*>(m_pending.data()), m_pending.size());
  m_pending.clear();
  return ok;
}

}  // namespace gateway
}  // namespace vek
