#include "H264Timeline.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vek {
namespace gateway {

namespace {

// Calls `f(type, begin, end)` for each NAL unit of an Annex B access unit
// (`begin` after its start code).
template <class F>
void for_each_nal(const unsigned char* p, std::size_t n, F f) {
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i + 2 < n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && p[end - 1] == 0) --end;  // the zero of a 4-byte start code
        f(p[start] & 0x1f, start, end);
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != std::string::npos && start < n) f(p[start] & 0x1f, start, n);
}

}  // namespace

H264Timeline::H264Timeline() {
  m_parser = av_parser_init(AV_CODEC_ID_H264);
  m_context = avcodec_alloc_context3(nullptr);
  if (m_parser != nullptr) m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  if (m_context != nullptr) m_context->codec_id = AV_CODEC_ID_H264;
}

H264Timeline::~H264Timeline() {
  if (m_parser != nullptr) av_parser_close(m_parser);
  avcodec_free_context(&m_context);
}

std::string H264Timeline::codec() const {
  if (m_sps.size() < 4) return "avc1.42E01E";
  char text[16];
  std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", static_cast<unsigned char>(m_sps[1]),
                static_cast<unsigned char>(m_sps[2]), static_cast<unsigned char>(m_sps[3]));
  return text;
}

std::int64_t H264Timeline::device_time(long long ts, std::int64_t arrivalUs) {
  if (!m_started) {
    m_started = true;
    m_firstTimestamp = ts;
    m_firstArrival = arrivalUs;
    return 0;
  }
  if (m_unit == 0) {
    // The second frame tells the unit: a frame interval apart.
    const long long delta = ts - m_firstTimestamp;
    if (delta >= 1000 && delta <= 1000000) {
      m_unit = 1;
    } else if (delta >= 1 && delta < 1000) {
      m_unit = 1000;
    } else {
      m_unit = -1;
    }
  }
  if (m_unit < 0) return arrivalUs - m_firstArrival;
  return static_cast<std::int64_t>(ts - m_firstTimestamp) * m_unit;
}

std::int64_t H264Timeline::stream_time(long long ts, std::int64_t arrivalUs) const {
  if (!m_started) return -1;
  // Shown when a picture of the same moment is: kReorder frames on.
  const std::int64_t shown = m_offset + kReorder * m_interval;
  if (m_unit > 0) return static_cast<std::int64_t>(ts - m_firstTimestamp) * m_unit + shown;
  return arrivalUs - m_firstArrival + shown;
}

bool H264Timeline::add(std::shared_ptr<const std::string> au, long long deviceTimestamp, std::int64_t arrivalUs,
                       VideoFrame& out) {
  if (!au || au->empty() || m_parser == nullptr || m_context == nullptr) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(au->data());
  bool idr = false;
  bool picture = false;
  std::string sps;
  std::string pps;
  for_each_nal(data, au->size(), [&](int type, std::size_t b, std::size_t e) {
    if (type == 5) idr = true;
    if (type >= 1 && type <= 5) picture = true;
    if (type == 7 && sps.empty()) sps.assign(au->data() + b, e - b);
    if (type == 8 && pps.empty()) pps.assign(au->data() + b, e - b);
  });
  if (!picture) return false;
  uint8_t* outData = nullptr;
  int outSize = 0;
  av_parser_parse2(m_parser, m_context, &outData, &outSize, data, static_cast<int>(au->size()), AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  if (idr && !sps.empty() && !pps.empty()) {
    static const char kStart[] = {0, 0, 0, 1};
    m_sps = sps;
    m_parameterSets = std::string(kStart, 4) + sps + std::string(kStart, 4) + pps;
  }
  if (m_parser->width > 0 && m_parser->height > 0) {
    m_width = m_parser->width;
    m_height = m_parser->height;
  }

  std::int64_t dts = device_time(deviceTimestamp, arrivalUs) + m_offset;
  if (m_lastDts >= 0) {
    const std::int64_t delta = dts - m_lastDts;
    if (delta <= 0 || delta > 10 * 1000000LL) {
      // Time stamps that go back or jump are no clock there: one interval
      // on, and later frames count from here.
      m_offset += m_lastDts + m_interval - dts;
      dts = m_lastDts + m_interval;
    } else if (delta >= 1000 && delta <= 1000000) {
      // The first interval is the stream's own, whatever its rate; later
      // ones smooth out jitter.
      m_interval = m_intervalSeen ? (m_interval * 7 + delta) / 8 : delta;
      m_intervalSeen = true;
    }
  }
  m_lastDts = dts;
  if (idr) m_gopDts = dts;
  const int poc = m_parser->output_picture_number;
  if (poc % 2 != 0) m_pocStep = 1;
  std::int64_t pts = m_gopDts + (static_cast<std::int64_t>(poc < 0 ? 0 : poc / m_pocStep) + kReorder) * m_interval;
  if (pts < dts) pts = dts;
  out.bytes = std::move(au);
  out.key = idr;
  out.dtsUs = dts;
  out.ptsUs = pts;
  out.durationUs = m_interval;
  return true;
}

}  // namespace gateway
}  // namespace vek
