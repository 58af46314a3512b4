/*
 * Builds and reads length-prefixed blocks behind a 16-byte head. The writers find the end of the
 * body from the length stored in the head, so WriteFirstBlock or WriteOnlyHead must run before any
 * append. The readers and SetBlockLen share find_block, which steps from one length field to the
 * next.
 */
#include "svcommon/Protocolbase.h"

#include <cstdint>
#include <cstring>

#include "le_bytes.h"

namespace vek {
namespace app {

namespace {

using le::get_u32;
using le::put_u32;

constexpr int kHeadSize = 16;
constexpr int kBodyLenOffset = 12;
constexpr int kBlockLenSize = 4;

// The casts keep the bit pattern, so a negative length survives a write and a read.
void put_i32(BYTE* at, int32_t v) { put_u32(at, static_cast<uint32_t>(v)); }
int32_t get_i32(const BYTE* at) { return static_cast<int32_t>(get_u32(at)); }

void write_head(UINT word1, UINT word2, BYTE* packet, int bodyLen) {
  put_u32(packet, word1);
  put_u32(packet + 4, word2);
  put_u32(packet + 8, 0);
  put_i32(packet + kBodyLenOffset, bodyLen);
}

// Offset of block `index`'s length field, or -1. Only the body length bounds
// the walk; the arithmetic is 64-bit so that large lengths cannot overflow,
// and a negative length ends it, since it would lead back before the body.
int64_t find_block(const BYTE* packet, int index) {
  if (index <= 0) return -1;
  int64_t remaining = get_i32(packet + kBodyLenOffset);
  int64_t offset = kHeadSize;
  // With blocks of 5 and 3 bytes the body is 16. For index 2 one step leaves 7 remaining at offset
  // 25; for index 3 a second step leaves 0, which means no such block.
  for (int k = 1; k < index && remaining > 0; ++k) {
    const int32_t len = get_i32(packet + offset);
    if (len < 0) return -1;
    remaining -= static_cast<int64_t>(len) + kBlockLenSize;
    offset += static_cast<int64_t>(len) + kBlockLenSize;
  }
  return remaining > 0 ? offset : -1;
}

}  // namespace

CProtocolBase::~CProtocolBase() = default;

void CProtocolBase::WriteOnlyHead(UINT word1, UINT word2, BYTE* packet, int /*packetSize*/,
                                  int bodyLen) {
  write_head(word1, word2, packet, bodyLen);
}

BOOL CProtocolBase::WriteFirstBlock(UINT word1, UINT word2, BYTE* packet, int /*packetSize*/,
                                    const void* block, int blockLen) {
  // The body length counts the block's own length field: 5 data bytes give 9.
  write_head(word1, word2, packet, blockLen + kBlockLenSize);
  put_i32(packet + kHeadSize, blockLen);
  if (blockLen > 0) std::memcpy(packet + kHeadSize + kBlockLenSize, block, static_cast<size_t>(blockLen));
  return TRUE;
}

BOOL CProtocolBase::AppendBlock(BYTE* packet, int /*packetSize*/, const void* block, int blockLen) {
  // The old body length locates the new block: with a body of 9, its length field goes to offset
  // 25 and its data to 29.
  const int body = get_i32(packet + kBodyLenOffset);
  put_i32(packet + kHeadSize + body, blockLen);
  if (blockLen > 0) {
    std::memcpy(packet + kHeadSize + body + kBlockLenSize, block, static_cast<size_t>(blockLen));
  }
  // Uses the old length read above; adding 3 data bytes to a body of 9 gives 16.
  put_i32(packet + kBodyLenOffset, body + blockLen + kBlockLenSize);
  return TRUE;
}

BOOL CProtocolBase::AppendBlankBlock(BYTE* packet, int /*packetSize*/, int blockLen) {
  const int body = get_i32(packet + kBodyLenOffset);
  put_i32(packet + kHeadSize + body, blockLen);
  put_i32(packet + kBodyLenOffset, body + blockLen + kBlockLenSize);
  return TRUE;
}

void* CProtocolBase::ReadBlock(const BYTE* packet, int index) {
  const int64_t at = find_block(packet, index);
  if (at < 0) return nullptr;
  // An empty block still gives a non-null pointer, which tells it from a missing one; ReadBlockLen
  // is 0 for both.
  return const_cast<BYTE*>(packet + at + kBlockLenSize);
}

int CProtocolBase::ReadBlockLen(const BYTE* packet, int index) {
  const int64_t at = find_block(packet, index);
  return at < 0 ? 0 : get_i32(packet + at);
}

int CProtocolBase::SetBlockLen(const BYTE* packet, int index, int newLen) {
  const int64_t at = find_block(packet, index);
  if (at < 0) return 0;
  const int old = get_i32(packet + at);
  // The packet is the caller's writable buffer; the const is the interface's.
  put_i32(const_cast<BYTE*>(packet + at), newLen);
  return old;
}

}  // namespace app
}  // namespace vek
