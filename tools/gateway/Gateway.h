#pragma once
// vek::gateway::Gateway: devlink embedded the way a host server does it.
// "init" calls VEK_NetDevice_Init with the event callback and subscribes
// positions and alarms of every device; each other command of the input is
// one entry of a table that parses its arguments, calls one C function and
// describes the outcome in a result line; "uninit" and "quit" end with
// VEK_NetDevice_Uninit.
//
// Ownership: main() owns the one Gateway (one at a time in a process: the
// library is a process-wide singleton) and the EventWriter, which must
// outlive the Gateway. The library's event callback reaches that writer
// through one process-wide pointer, set by the constructor and cleared by
// the destructor: the callback carries no context of its own (its first
// argument is the device's user value).
// Thread safety: every method on one thread, the input thread, because the
// library's Init and Uninit must not run concurrently with any other call.
// The callback runs on library threads and only queues a line.

#include <string>
#include <vector>

#include "CommandTable.h"
#include "EventWriter.h"
#include "GatewayOptions.h"

namespace vek {
namespace gateway {

class Gateway {
 public:
  Gateway(const GatewayOptions& options, EventWriter& writer);
  // Uninitialises the library when it still is.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs one input line and writes its result line; false when it was
  // "quit". A line cut for its length is refused. The program itself starts
  // with run_line("init") and ends with run_line("uninit"), so start and
  // stop show in the output like commands.
  bool run_line(const std::string& line, bool tooLong = false);

  bool initialised() const { return m_initialised; }
  const std::vector<Command>& commands() const { return m_commands; }
  // The commands for --help, one per line; needs no Gateway.
  static std::string command_list();

 private:
  // The command table; `self` is only dereferenced when a command runs.
  static std::vector<Command> make_commands(Gateway* self);
  void do_init(Outcome& out);
  void do_uninit();

  const GatewayOptions m_options;
  EventWriter& m_writer;
  bool m_initialised = false;
  std::vector<Command> m_commands;
};

// "ERR_NOT_INITED: the library is not initialised" for a result code.
std::string describe_result(int ret);

}  // namespace gateway
}  // namespace vek
