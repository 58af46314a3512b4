#pragma once
// vek::sim::ServerUnit: one unit cut from the server's stream, as command
// handlers see it: a text packet with its sections, or an "@@" media frame
// (no sections). It points into the reassembler's scratch array and is valid
// only during the handler call.

#include <cstddef>
#include <string>

#include "codec/dev_msg.h"

namespace vek {
namespace sim {

struct ServerUnit {
  const char* data = nullptr;
  int length = 0;
  int command = 0;  // text command number (C501 -> 501) or media frame type
  bool media = false;
  const dev_msg_sections* sections = nullptr;

  std::size_t count() const { return sections != nullptr ? sections->size() : 0; }
  // Text of a section, "" when the unit has no such section; the packet's
  // closing '#' is not part of the last section's text.
  std::string text(std::size_t index) const {
    if (index >= count()) return {};
    return dev_msg_Section2String(data, *sections, static_cast<int>(index));
  }
};

}  // namespace sim
}  // namespace vek
