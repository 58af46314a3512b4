#include "svcommon/CProtocolTranslator.h"

#include <cstdint>
#include <cstring>

#include "le_bytes.h"

namespace vek {
namespace net {

namespace {

using le::put_u32;

constexpr UINT kZivCommand = 128;
constexpr int kVekHeadSize = 12;

// The recorded size is that of the last packet, not of the allocation, so a
// packet larger than the last one always allocates afresh.
void reserve(BYTE*& buffer, int& recorded, int size) {
  if (recorded < size) {
    delete[] buffer;
    buffer = nullptr;
    recorded = 0;  // stays consistent if the allocation throws
    buffer = new BYTE[static_cast<size_t>(size)];
  }
  recorded = size;
}

}  // namespace

CProtocolTranslator::CProtocolTranslator(TRANSLATOR_TYPE_tag type) : type_(type) {}

CProtocolTranslator::~CProtocolTranslator() { delete[] buffer_; }

const BYTE* CProtocolTranslator::Translate(UINT command, const BYTE* payload, int length) {
  if (payload == nullptr || length <= 0) return payload;
  if (command == kZivCommand) return GenZIVPacket(payload, length);
  return GenVEKPacket(command, payload, length);
}

BYTE* CProtocolTranslator::GenZIVPacket(const BYTE* payload, int length) {
  if (length < 0 || (payload == nullptr && length > 0)) return nullptr;
  reserve(buffer_, size_, length);
  if (length > 0) std::memcpy(buffer_, payload, static_cast<size_t>(length));
  return buffer_;
}

BYTE* CProtocolTranslator::GenVEKPacket(UINT command, const BYTE* payload, int length) {
  if (length < 0 || length > INT32_MAX - kVekHeadSize || (payload == nullptr && length > 0)) {
    return nullptr;
  }
  reserve(buffer_, size_, length + kVekHeadSize);
  std::memcpy(buffer_, "vekn", 4);
  put_u32(buffer_ + 4, command);
  put_u32(buffer_ + 8, static_cast<uint32_t>(length));
  if (length > 0) std::memcpy(buffer_ + kVekHeadSize, payload, static_cast<size_t>(length));
  return buffer_;
}

}  // namespace net
}  // namespace vek
