#pragma once
// The gateway's commands, by business as the library's session is split
// (core, status, alarm, video, control, search and replay, talk,
// download, configuration, upgrade, LAN): each business is a class that
// gets what it needs from whoever makes it (the Gateway: its Host, and for
// the core its lifecycle) and adds its commands to the table, each a
// member function registered with its name, arguments, help, role, file
// argument and HTTP form (CommandTable.h). Every command runs on the input
// thread; those that wait for a device hand their call to Host::defer().

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Host.h"

namespace vek {
namespace gateway {

// A member function as a command's run.
template <typename T>
std::function<void(const Words&, Outcome&)> bind_command(T* self, void (T::*fn)(const Words&, Outcome&)) {
  return [self, fn](const Words& a, Outcome& out) { (self->*fn)(a, out); };
}

// What the core commands need of the program: start and stop the library.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void do_init(Outcome& out) = 0;
  virtual void do_uninit() = 0;
};

// help, init, uninit, devices, userdata, media, quit (commands/CoreCommands.cpp).
class CoreCommands {
 public:
  CoreCommands(Host& host, Lifecycle& life, const std::vector<Command>& table) : m_host(host), m_life(life), m_table(table) {}
  // help, init, uninit, devices, device.
  void add_to(std::vector<Command>& table);

 private:
  void help(const Words& a, Outcome& out);
  void init(const Words& a, Outcome& out);
  void uninit(const Words& a, Outcome& out);
  void devices(const Words& a, Outcome& out);
  void device(const Words& a, Outcome& out);
  Host& m_host;
  Lifecycle& m_life;
  const std::vector<Command>& m_table;
};
// Commands with no state of the gateway's: userdata, media, quit
// (commands/CoreCommands.cpp); gps, info, io (commands/StatusCommands.cpp);
// alarm (commands/AlarmCommands.cpp).
void add_setting_commands(std::vector<Command>& table);
void add_quit_command(std::vector<Command>& table);
void add_status_commands(std::vector<Command>& table);
void add_alarm_commands(std::vector<Command>& table);
// gps and alarm share their form: on|off for one device (a[1]), or for all.
void subscribe_reports(int (*fn)(const char*, bool), const Words& a, Outcome& out);

// open, close, capture, closecapture, recordings, streams (commands/VideoCommands.cpp).
class VideoCommands {
 public:
  explicit VideoCommands(Host& host) : m_host(host) {}
  void add_to(std::vector<Command>& table);
  void add_capture(std::vector<Command>& table);  // capture, closecapture
  void add_lists(std::vector<Command>& table);    // recordings, streams
  // --auto-video: a registered device's channels, with the open's line.
  void auto_open(const std::string& id);
  void open_stream(const std::string& id, int channel, int streamType, Outcome& out);

 private:
  void open(const Words& a, Outcome& out);
  void close(const Words& a, Outcome& out);
  void capture(const Words& a, Outcome& out);
  void closecapture(const Words& a, Outcome& out);
  void recordings(const Words& a, Outcome& out);
  void streams(const Words& a, Outcome& out);
  // A signalling-only server's open (commands/SplitOpen.cpp): the device is
  // told to take the stream to a media server under that server's session id.
  void open_signalled(const Words& args, int channel, int streamType, Outcome& out);
  // "media_ip" and "media_port": the address devices are told now.
  static void media_fields(Outcome& out);
  void start_capture(const std::string& id, int channel, Outcome& out);
  Host& m_host;
};

// ptz, ctrl, colour (commands/ControlCommands.cpp).
class ControlCommands {
 public:
  explicit ControlCommands(Host& host) : m_host(host) {}
  void add_ptz(std::vector<Command>& table);
  void add_to(std::vector<Command>& table);  // ctrl, colour

 private:
  void ptz(const Words& a, Outcome& out);
  void ctrl(const Words& a, Outcome& out);
  void colour(const Words& a, Outcome& out);
  Host& m_host;
};

// LAN search and direct mode (commands/LanCommands.cpp): "search
// [SECONDS]", direct, directstop, directptz.
class LanCommands {
 public:
  explicit LanCommands(Host& host) : m_host(host) {}
  void add_to(std::vector<Command>& table);
  // "search [SECONDS]": on a deferred call's thread.
  void search(const Words& a, Outcome& out);
  // From the event callback (the library's search thread): an event 23.
  void on_answer(const char* json);

 private:
  void direct(const Words& a, Outcome& out);
  void directstop(const Words& a, Outcome& out);
  void directptz(const Words& a, Outcome& out);
  void open_direct(const std::string& address, int port, int channel, int streamType, Outcome& out);
  Host& m_host;
  std::mutex m_lock;  // the members below
  bool m_searching = false;
  unsigned long long m_answers = 0;
  std::map<std::string, std::string> m_found;  // device id -> address, this search's
};

// search, replay, replaystop (commands/SearchCommands.cpp); a search with
// no device goes to the LAN's.
class SearchCommands {
 public:
  SearchCommands(Host& host, LanCommands& lan) : m_host(host), m_lan(lan) {}
  void add_to(std::vector<Command>& table);

 private:
  void search(const Words& a, Outcome& out);
  void replay(const Words& a, Outcome& out);
  void replaystop(const Words& a, Outcome& out);
  void start_search(const std::string& id, int channel, const std::string& begin, const std::string& end,
                    int fileType, Outcome& out);
  void start_replay(const std::string& id, const std::string& file, int channel, Outcome& out);
  Host& m_host;
  LanCommands& m_lan;
};

// talk, talkstop (commands/TalkCommands.cpp).
class TalkCommands {
 public:
  explicit TalkCommands(Host& host) : m_host(host) {}
  void add_to(std::vector<Command>& table);

 private:
  void talk(const Words& a, Outcome& out);
  void talkstop(const Words& a, Outcome& out);
  void start_talk(const std::string& id, const std::string& path, Outcome& out);
  Host& m_host;
};

// download, snapdownload (commands/DownloadCommands.cpp).
class DownloadCommands {
 public:
  explicit DownloadCommands(Host& host) : m_host(host) {}
  void add_to(std::vector<Command>& table);

 private:
  void download(const Words& a, Outcome& out);
  void snapdownload(const Words& a, Outcome& out);
  void start_download(const std::string& id, const std::string& name, bool snapshot, Outcome& out);
  Host& m_host;
};

// config, serial (commands/ConfigCommands.cpp).
class ConfigCommands {
 public:
  explicit ConfigCommands(Host& host) : m_host(host) {}
  void add_to(std::vector<Command>& table);

 private:
  void config(const Words& a, Outcome& out);
  Host& m_host;
};

// upgrade, upgradestop (commands/UpgradeCommands.cpp).
class UpgradeCommands {
 public:
  explicit UpgradeCommands(Host& host) : m_host(host) {}
  void add_to(std::vector<Command>& table);

 private:
  void upgrade(const Words& a, Outcome& out);
  void upgradestop(const Words& a, Outcome& out);
  void start_upgrade(const std::string& target, const std::string& path, const std::string& version, Outcome& out);
  Host& m_host;
};

}  // namespace gateway
}  // namespace vek
