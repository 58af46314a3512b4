#pragma once
// vek::sim::CommandTable: which handler answers which unit of the server, by
// command number (C100 -> 100) or media frame type (0x6000 ...). Each
// business of the device side is one handler registered here; the device
// calls it on its loop thread for every unit with that number.
//
// Ownership: built before the fleet starts, then shared read-only by every
// device (shared_ptr<const CommandTable>).
// Thread safety: add() before sharing; find() from any thread afterwards.

#include <memory>
#include <unordered_map>

#include "ServerUnit.h"

namespace vek {
namespace sim {

class Device;

// Runs on the device's loop thread. May send and may drop the connection
// (Device::fail); must not keep the unit.
using CommandHandler = void (*)(Device& device, const ServerUnit& unit);

class CommandTable {
 public:
  void add(int command, CommandHandler handler) { m_handlers[command] = handler; }
  CommandHandler find(int command) const {
    const auto it = m_handlers.find(command);
    return it != m_handlers.end() ? it->second : nullptr;
  }

  // The signalling handlers every device needs: C100 and C501; and device
  // control, configuration and serial data (ControlAnswers.h).
  static std::shared_ptr<CommandTable> signalling();
  // signalling() and the media handlers: C508, C551 (live video) and C510
  // (capture), see MediaLinks.h; C701 and C703 (record search and replay),
  // see RecordLinks.h; C550 (talk), see TalkLinks.h; C702 (downloads,
  // add_downloads) and C152 (firmware upgrade, add_upgrades).
  static std::shared_ptr<CommandTable> with_media();
  // Adds C702 (file and snapshot download, DownloadLinks.h).
  static void add_downloads(CommandTable& table);
  // Adds C152 (firmware upgrade, UpgradeLinks.h).
  static void add_upgrades(CommandTable& table);

 private:
  std::unordered_map<int, CommandHandler> m_handlers;
};

}  // namespace sim
}  // namespace vek
