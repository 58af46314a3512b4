/*
 * Wraps libavformat's MP4 muxer so that its output goes to a callback instead of a file. open()
 * builds the context and emits the header, write() and cut() feed frames and end fragments, and
 * finish() adds the trailer and releases everything. libavformat calls on_write() with the bytes;
 * a sink that refuses them sets m_failed, which blocks further output until the next open().
 */
#include "Fmp4Muxer.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace vek {
namespace gateway {

namespace {

constexpr int kIoBuffer = 64 * 1024;

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

Fmp4Muxer::~Fmp4Muxer() { close(); }

int Fmp4Muxer::on_write(void* opaque, std::uint8_t* data, int size) {
  auto* self = static_cast<Fmp4Muxer*>(opaque);
  if (self->m_failed || size < 0) return AVERROR(EIO);
  if (size > 0 && !self->m_sink(data, static_cast<std::size_t>(size))) {
    self->m_failed = true;
    return AVERROR(EIO);
  }
  return size;
}

bool Fmp4Muxer::open(const std::string& parameterSets, int width, int height, Sink sink, std::string& error) {
  close();
  m_sink = std::move(sink);
  m_failed = false;
  // Negative means no frame yet; the first write() sets it.
  m_firstDts = -1;
  int ret = avformat_alloc_output_context2(&m_context, nullptr, "mp4", nullptr);
  if (ret < 0 || m_context == nullptr) {
    error = "no MP4 muxer: " + av_error(ret);
    m_context = nullptr;
    return false;
  }
  m_ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  // The 1 makes the context writable; the null read and seek callbacks leave an output that only
  // moves forward.
  m_context->pb = avio_alloc_context(m_ioBuffer, kIoBuffer, 1, this, nullptr, &Fmp4Muxer::on_write, nullptr);
  AVStream* st = avformat_new_stream(m_context, nullptr);
  m_packet = av_packet_alloc();
  if (m_ioBuffer == nullptr || m_context->pb == nullptr || st == nullptr || m_packet == nullptr) {
    error = "out of memory";
    close();
    return false;
  }
  // From here close() frees the buffer through pb->buffer, and only once because this pointer is
  // cleared.
  m_ioBuffer = nullptr;  // the I/O context owns it now
  st->time_base = AVRational{1, 90000};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  // libavcodec's readers may run past the end of extradata, so it needs zeroed padding, which
  // extradata_size leaves out.
  par->extradata = static_cast<uint8_t*>(av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) {
    error = "out of memory";
    close();
    return false;
  }
  std::memcpy(par->extradata, parameterSets.data(), parameterSets.size());
  par->extradata_size = static_cast<int>(parameterSets.size());
  AVDictionary* options = nullptr;
  // An empty moov and fragments cut on demand, each with its own base.
  av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
  ret = avformat_write_header(m_context, &options);
  av_dict_free(&options);
  // Pushes the header to the sink now; avio_flush returns nothing, so a refusal shows only in
  // m_failed.
  if (ret >= 0) avio_flush(m_context->pb);
  if (ret < 0 || m_failed) {
    error = "cannot start the MP4 stream: " + av_error(ret);
    close();
    return false;
  }
  return true;
}

bool Fmp4Muxer::write(const VideoFrame& frame, bool cut) {
  if (m_context == nullptr || m_failed || !frame.bytes) return false;
  if (m_firstDts < 0) m_firstDts = frame.dtsUs;
  AVStream* st = m_context->streams[0];
  const AVRational us{1, 1000000};
  av_packet_unref(m_packet);
  // The muxer copies what it keeps; the frame's bytes stay the caller's.
  m_packet->data = reinterpret_cast<uint8_t*>(const_cast<char*>(frame.bytes->data()));
  m_packet->size = static_cast<int>(frame.bytes->size());
  m_packet->stream_index = 0;
  // Times count from the first frame's decode time: if that was 5000000 us, a frame at 5040000
  // gets 40000 us, or 3600 ticks of 1/90000 s. Subtracting the same start from pts keeps its
  // distance to dts.
  m_packet->dts = av_rescale_q(frame.dtsUs - m_firstDts, us, st->time_base);
  m_packet->pts = av_rescale_q(frame.ptsUs - m_firstDts, us, st->time_base);
  m_packet->duration = av_rescale_q(frame.durationUs, us, st->time_base);
  m_packet->flags = frame.key ? AV_PKT_FLAG_KEY : 0;
  int ret = av_write_frame(m_context, m_packet);
  // The packet is reused, so it must not keep pointing at the caller's bytes after this call.
  m_packet->data = nullptr;
  m_packet->size = 0;
  if (ret >= 0 && cut) {
    // With frag_custom a null packet ends the current fragment.
    ret = av_write_frame(m_context, nullptr);
    avio_flush(m_context->pb);
  }
  return ret >= 0 && !m_failed;
}

bool Fmp4Muxer::cut() {
  if (m_context == nullptr || m_failed) return false;
  const int ret = av_write_frame(m_context, nullptr);
  avio_flush(m_context->pb);
  return ret >= 0 && !m_failed;
}

bool Fmp4Muxer::finish() {
  if (m_context == nullptr) return false;
  int ret = 0;
  // After a sink failure the trailer is skipped, but the muxer is closed all the same.
  if (!m_failed) {
    ret = av_write_trailer(m_context);
    avio_flush(m_context->pb);
  }
  const bool ok = ret >= 0 && !m_failed;
  close();
  return ok;
}

// Frees without writing anything. The I/O buffer and context go first because
// avformat_free_context does not release them. Freed pointers become null, so a repeated call does
// nothing.
void Fmp4Muxer::close() {
  if (m_context != nullptr) {
    if (m_context->pb != nullptr) {
      av_freep(&m_context->pb->buffer);
      avio_context_free(&m_context->pb);
    }
    avformat_free_context(m_context);
    m_context = nullptr;
  }
  if (m_ioBuffer != nullptr) av_freep(&m_ioBuffer);
  av_packet_free(&m_packet);
}

}  // namespace gateway
}  // namespace vek
