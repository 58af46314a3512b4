#pragma once
// Block packets of the suite's own protocols, built and read in place in a
// buffer that the caller owns. All integers are 32-bit little-endian:
//
//   offset 0   head word 1        offset 8   reserved, 0
//   offset 4   head word 2        offset 12  body length (all blocks)
//   offset 16  blocks: a signed length N, then N bytes; numbered from 1
//
// The writers trust the caller: the packet and block pointers are not null
// and the packet size leaves room for the head, the body so far and the new
// block. The readers walk only as far as the body length in the head allows.
//
// Thread safety: no state; calls on different buffers may run concurrently.

#include "svcommon/svcommon_export.h"
#include "svcommon/vek_types.h"

namespace vek {
namespace app {

class SVCOMMON_API CProtocolBase {
 public:
  CProtocolBase() = default;
  virtual ~CProtocolBase();

  // Writes the head only; the body is not touched.
  void WriteOnlyHead(UINT word1, UINT word2, BYTE* packet, int packetSize, int bodyLen);
  // Head plus block 1.
  BOOL WriteFirstBlock(UINT word1, UINT word2, BYTE* packet, int packetSize, const void* block,
                       int blockLen);
  // Adds a block after the current body and grows the body length.
  BOOL AppendBlock(BYTE* packet, int packetSize, const void* block, int blockLen);
  // As AppendBlock, but only the length is written: the caller fills the data.
  BOOL AppendBlankBlock(BYTE* packet, int packetSize, int blockLen);

  // Block `index` (from 1): its data, or null when there is no such block.
  void* ReadBlock(const BYTE* packet, int index);
  // Its length, or 0 when there is no such block.
  int ReadBlockLen(const BYTE* packet, int index);
  // Replaces its length field (the head and the data stay); returns the old
  // length, or 0 when there is no such block.
  int SetBlockLen(const BYTE* packet, int index, int newLen);
};

}  // namespace app
}  // namespace vek
