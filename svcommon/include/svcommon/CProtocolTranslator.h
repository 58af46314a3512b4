#pragma once
// Wraps a payload for one of the suite's two framings in a buffer that the
// translator owns and reuses:
//   ZIV  the payload bytes alone (command 128);
//   VEK  "vekn", the command (UINT) and the payload length (int), then the
//        payload: length + 12 bytes (every other command).
// The returned pointer stays valid until the next call or the destruction.
//
// Ownership: owns its output buffer.
// Thread safety: one thread at a time; every call reuses the same buffer.

#include "svcommon/svcommon_export.h"
#include "svcommon/vek_types.h"

namespace vek {
namespace net {

enum TRANSLATOR_TYPE_tag {
  TRANSLATOR_TYPE_ZIV = 0,
  TRANSLATOR_TYPE_VEK = 1,
};

class SVCOMMON_API CProtocolTranslator {
 public:
  // The type is kept for the caller; no operation reads it.
  explicit CProtocolTranslator(TRANSLATOR_TYPE_tag type);
  virtual ~CProtocolTranslator();
  CProtocolTranslator(const CProtocolTranslator&) = delete;
  CProtocolTranslator& operator=(const CProtocolTranslator&) = delete;

  // Null payload or length <= 0: returns `payload` itself and makes nothing.
  // Command 128: a ZIV copy; anything else: a VEK packet of that command.
  const BYTE* Translate(UINT command, const BYTE* payload, int length);
  // A negative length makes nothing and gives null.
  BYTE* GenZIVPacket(const BYTE* payload, int length);
  BYTE* GenVEKPacket(UINT command, const BYTE* payload, int length);

 private:
  BYTE* buffer_ = nullptr;
  int size_ = 0;  // size of the last packet made, not of the allocation
  [[maybe_unused]] TRANSLATOR_TYPE_tag type_;
};

}  // namespace net
}  // namespace vek
