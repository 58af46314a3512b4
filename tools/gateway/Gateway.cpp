#include "Gateway.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"

// GATEWAY_HAVE_GET_IO_STATUS and GATEWAY_HAVE_REQUEST_DEVICE_INFO come from
// the build, which checks whether the library's header declares the two
// functions: their commands call them when it does.
#ifndef GATEWAY_HAVE_GET_IO_STATUS
#define GATEWAY_HAVE_GET_IO_STATUS 0
#endif
#ifndef GATEWAY_HAVE_REQUEST_DEVICE_INFO
#define GATEWAY_HAVE_REQUEST_DEVICE_INFO 0
#endif

namespace vek {
namespace gateway {

namespace {

// The writer, the recorder and the Gateway of the one Gateway; see the header.
std::atomic<EventWriter*> g_writer{nullptr};
std::atomic<Recorder*> g_recorder{nullptr};
std::atomic<Gateway*> g_gateway{nullptr};
std::atomic<TalkSender*> g_talk{nullptr};
std::atomic<Downloads*> g_downloads{nullptr};
std::atomic<Upgrades*> g_upgrades{nullptr};
std::atomic<StreamTracker*> g_streams{nullptr};
std::atomic<LiveStreams*> g_live{nullptr};
// Queued for the input thread when an upgrade has ended: stop it there.
constexpr int kPostUpgradeEnded = -54;
// Queued when viewers asked for streams (LiveStreams::take_open_requests).
constexpr int kPostViewers = -25;

constexpr std::chrono::milliseconds kTickEvery{250};
constexpr std::size_t kSessionIdBytes = 65;  // VEK_NetDevice_GetHandleParam's text
// A talk file is held in memory while it goes out: an hour of G.711 is 28.8 MB.
constexpr std::size_t kMaxTalkFile = 64u << 20;

// The event callback, on library threads, concurrently: the text is valid
// only during the call, so the writer copies it into a line at once.
void on_event(long long user, const char* json, int eventType) {
  if (EventWriter* w = g_writer.load(std::memory_order_acquire)) w->event(user, json, eventType);
  if (eventType == VEK_EVENT_LAN_SEARCH) {
    if (Gateway* g = g_gateway.load(std::memory_order_acquire)) g->on_lan_answer(json);
  }
  if (eventType == VEK_EVENT_REGISTER || eventType == VEK_EVENT_OFFLINE || eventType == VEK_EVENT_MEDIA_OFFLINE) {
    if (Gateway* g = g_gateway.load(std::memory_order_acquire)) g->post(eventType, json);
  }
}

// The frame callback, on library threads: the data is valid only during the
// call, so the recorder writes (or buffers a copy of) it before returning.
void on_frame(void* handle, unsigned char* data, int len, long long timestamp, int frameCode, int /*channel*/,
              long long /*user*/) {
  if (frameCode == VEK_FRAME_CODE('0', 'l', 'o', 'g') || frameCode == VEK_FRAME_CODE('0', 'd', 'a', 't')) {
    if (Downloads* d = g_downloads.load(std::memory_order_acquire)) d->on_frame(handle, data, len, timestamp);
    return;
  }
  if (frameCode == VEK_FRAME_CODE('s', 't', 'a', 't')) {
    if (Upgrades* u = g_upgrades.load(std::memory_order_acquire)) u->on_status(data, len);
    return;
  }
  if (Recorder* r = g_recorder.load(std::memory_order_acquire)) r->on_frame(handle, data, len, timestamp, frameCode);
  if (StreamTracker* s = g_streams.load(std::memory_order_acquire)) s->on_frame(handle);
  if (LiveStreams* l = g_live.load(std::memory_order_acquire)) l->on_frame(handle, data, len, timestamp, frameCode);
  // The device's audio on a talk: its link is up, the host's audio may go.
  if (TalkSender* t = g_talk.load(std::memory_order_acquire)) t->on_frame(handle);
}

// VEK_NetDevice_TalkSend for the sender, which hands over const bytes.
int talk_send(void* handle, const unsigned char* data, int len) {
  return VEK_NetDevice_TalkSend(handle, 0, const_cast<unsigned char*>(data), len);
}

// The whole file, or false with `error`.
bool read_talk_file(const std::string& path, std::string& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + quote_word(path) + ": " + std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || static_cast<unsigned long long>(size) > kMaxTalkFile) {
    error = quote_word(path) + (size <= 0 ? " is empty or not a file" : " is larger than 64 MiB");
    return false;
  }
  in.seekg(0);
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  if (bytes.size() != static_cast<std::size_t>(size)) {
    error = "cannot read " + quote_word(path);
    return false;
  }
  return true;
}

std::string session_of(void* handle) {
  char text[kSessionIdBytes] = {};
  if (VEK_NetDevice_GetHandleParam(handle, text) != 0) return std::string();
  return std::string(text, strnlen(text, sizeof text));
}

void set_ret(Outcome& out, int ret) {
  out.called = true;
  out.ret = ret;
  if (ret != 0) out.error = describe_result(ret);
}

StreamTracker::Info stream_info(const std::string& id, int channel, int streamType, const std::string& replayOf) {
  StreamTracker::Info info;
  info.deviceId = id;
  info.kind = replayOf.empty() ? StreamTracker::Kind::Live : StreamTracker::Kind::Replay;
  info.channel = channel;
  info.streamType = streamType;
  info.replayOf = replayOf;
  return info;
}

// Refuses the command with the parser's reason unless the word is a device id.
bool device_id(const std::string& word, Outcome& out) { return parse_device_id(word, out.error); }

}  // namespace

std::string describe_result(int ret) {
  struct Name {
    int code;
    const char* text;
  };
  static const Name kNames[] = {
      {ERR_INIT_FAILED, "ERR_INIT_FAILED: the library could not start (is the port in use?)"},
      {ERR_LOG_FAILED, "ERR_LOG_FAILED: the library cannot open its log (VEK_LOG_DIR names its directory)"},
      {ERR_NOT_FOUND, "ERR_NOT_FOUND: no such device, session or connection"},
      {ERR_SEND_QUEUE_FULL, "ERR_SEND_QUEUE_FULL: the device's send queue is full"},
      {ERR_UNKNOWN_EVENT, "ERR_UNKNOWN_EVENT"},
      {ERR_SEND_FAILED, "ERR_SEND_FAILED: the command could not be queued"},
      {ERR_BAD_STREAM, "ERR_BAD_STREAM"},
      {ERR_NEED_MORE, "ERR_NEED_MORE"},
      {ERR_NOT_INITED, "ERR_NOT_INITED: the library is not initialised (init starts it)"},
      {ERR_INVALID_PARAM, "ERR_INVALID_PARAM: an argument is out of range"},
      {ERR_NO_ANSWER, "ERR_NO_ANSWER: the device did not answer"},
      {ERR_PARAM_TOO_LONG, "ERR_PARAM_TOO_LONG: a text argument is too long"},
      {ERR_CTRL_FAILED, "ERR_CTRL_FAILED: the device refused the control command"},
      {ERR_DEVICE_REFUSED, "ERR_DEVICE_REFUSED: the device refused"},
      {ERR_INTERNAL, "ERR_INTERNAL: the call failed inside the library"},
  };
  for (const Name& n : kNames)
    if (n.code == ret) return n.text;
  char hex[32];
  std::snprintf(hex, sizeof hex, "result 0x%08X", static_cast<unsigned>(ret));
  return hex;
}

std::vector<Command> Gateway::make_commands(Gateway* self) {
  // gps and alarm share their form: on|off for one device, or for all.
  auto subscribe_command = [](int (*fn)(const char*, bool)) {
    return [fn](const Words& a, Outcome& out) {
      bool on = false;
      if (!parse_on_off(a[0], on, out.error)) return;
      if (a.size() > 1 && !device_id(a[1], out)) return;
      set_ret(out, fn(a.size() > 1 ? a[1].c_str() : nullptr, on));
      out.fields.boolean("on", on);
      if (a.size() > 1) out.fields.text("deviceid", a[1]);
    };
  };

  std::vector<Command> table = {
      {"help", "", "list the commands (on standard error)", 0, 0,
       [self](const Words&, Outcome& out) {
         std::fprintf(stderr, "Commands:\n%s", command_help(self->m_commands).c_str());
         std::string names;
         for (const Command& c : self->m_commands) names += std::string(names.empty() ? "" : ",") + "\"" + c.name + "\"";
         out.fields.raw("commands", "[" + names + "]");
       }},
      {"init", "", "start the library; subscribe all positions and alarms", 0, 0,
       [self](const Words&, Outcome& out) { self->do_init(out); }},
      {"uninit", "", "stop the library, dropping every device", 0, 0,
       [self](const Words&, Outcome&) { self->do_uninit(); }},
      {"gps", "on|off [ID]", "position reports (event 22) of ID, or of all devices", 1, 2,
       subscribe_command(&VEK_NetDevice_GetGPS)},
      {"alarm", "on|off [ID]", "alarm reports (event 19) of ID, or of all devices", 1, 2,
       subscribe_command(&VEK_NetDevice_GetAlarm)},
      {"userdata", "ID VALUE", "the user value (signed 64-bit) ID's events carry", 2, 2,
       [](const Words& a, Outcome& out) {
         long long value = 0;
         if (!device_id(a[0], out) || !parse_int64(a[1], value, out.error)) return;
         set_ret(out, VEK_NetDevice_SetUserData(a[0].c_str(), value));
         out.fields.text("deviceid", a[0]).number("user", value);
       }},
      {"media", "[ADDR PORT]", "show or set the media address and port told to devices", 0, 2,
       [](const Words& a, Outcome& out) {
         if (a.size() == 1) {
           out.error = "expected: media, or media ADDR PORT";
           return;
         }
         if (a.size() == 2) {
           int port = 0;
           if (!parse_ipv4(a[0], out.error) || !parse_port(a[1], port, out.error)) return;
           set_ret(out, VEK_NetDevice_SetMediaParam(a[0].c_str(), port));
           if (out.ret != 0) return;
         }
         char address[20] = {};
         int port = 0;
         set_ret(out, VEK_NetDevice_GetMediaParam(address, &port));
         if (out.ret != 0) return;
         out.fields.text("address", std::string(address, strnlen(address, sizeof address))).number("port", port);
       }},
      {"info", "ID", "ask ID for its status (the answer is event 39)", 1, 1,
       [](const Words& a, Outcome& out) {
         if (!device_id(a[0], out)) return;
#if GATEWAY_HAVE_REQUEST_DEVICE_INFO
         set_ret(out, VEK_NetDevice_RequestDeviceInfo(a[0].c_str()));
         out.fields.text("deviceid", a[0]);
#else
         out.error = "this build of devlink has no VEK_NetDevice_RequestDeviceInfo";
#endif
       }},
      {"io", "ID", "ID's input/output status from its last report", 1, 1,
       [](const Words& a, Outcome& out) {
         if (!device_id(a[0], out)) return;
#if GATEWAY_HAVE_GET_IO_STATUS
         unsigned int inStatus = 0;
         int inCount = 0;
         unsigned int outStatus = 0;
         int outCount = 0;
         set_ret(out, VEK_NetDevice_GetIoStatus(a[0].c_str(), &inStatus, &inCount, &outStatus, &outCount));
         out.fields.text("deviceid", a[0]);
         if (out.ret == 0) {
           out.fields.number("in_status", inStatus).number("in_num", inCount);
           out.fields.number("out_status", outStatus).number("out_num", outCount);
         }
#else
         out.error = "this build of devlink has no VEK_NetDevice_GetIoStatus";
#endif
       }},
      {"open", "ID CHANNEL [STREAM [SESSION [ADDR:PORT]]]",
       "record live video of ID's CHANNEL (from 1), stream type 0 (main), 1 or 2; with a media server's SESSION "
       "(signalling only) have ID send it there",
       2, 5,
       [self](const Words& a, Outcome& out) {
         int channel = 0;
         int type = 0;
         if (!device_id(a[0], out) || !parse_channel(a[1], channel, out.error)) return;
         if (a.size() > 2 && !parse_stream_type(a[2], type, out.error)) return;
         if (a.size() > 3 || self->m_options.serverType == 1) {
           self->open_signalled(a, channel, type, out);
           return;
         }
         if (!self->need_recorder(out)) return;
         self->open_stream(a[0], channel, type, out);
       }},
      {"close", "HANDLE", "close the live video, search, replay, talk or download of HANDLE; its file ends", 1, 1,
       [self](const Words& a, Outcome& out) {
         if (self->close_download(a[0], "closed", &out)) return;
         if (self->find_held(a[0], false, out, true)) self->close_held(a[0], "closed", &out);
       }},
      {"ptz", "HANDLE CMD SPEED PARAM | ID CHANNEL CMD SPEED PARAM",
       "a PTZ command over the media link of an open's HANDLE, or to ID's CHANNEL", 4, 5,
       [self](const Words& a, Outcome& out) {
         int cmd = 0;
         int speed = 0;
         int param = 0;
         if (a.size() == 5) {
           int channel = 0;
           if (!device_id(a[0], out) || !parse_int_in(a[1], -999999999, 999999999, channel, out.error) ||
               !parse_int_in(a[2], -999999999, 999999999, cmd, out.error) ||
               !parse_int_in(a[3], -999999999, 999999999, speed, out.error) ||
               !parse_int_in(a[4], -999999999, 999999999, param, out.error))
             return;
           set_ret(out, VEK_NetDevice_PtzCtrl(a[0].c_str(), channel, cmd, speed, param));
           out.fields.text("deviceid", a[0]).number("channel", channel).number("ptz", cmd);
           out.fields.number("speed", speed).number("param", param);
           return;
         }
         if (!self->find_held(a[0], false, out)) return;
         if (!parse_int_in(a[1], 0, 999999999, cmd, out.error) || !parse_int_in(a[2], 0, 999999999, speed, out.error) ||
             !parse_int_in(a[3], -999999999, 999999999, param, out.error))
           return;
         set_ret(out, VEK_NetDevice_PtzCtrlOnStream(self->m_held.at(a[0]).handle, cmd, speed, param));
         out.fields.text("handle", a[0]).number("ptz", cmd).number("speed", speed).number("param", param);
       }},
      {"capture", "ID CHANNEL", "ask ID for a picture of CHANNEL (from 1); each picture gets a file", 2, 2,
       [self](const Words& a, Outcome& out) {
         int channel = 0;
         if (!device_id(a[0], out) || !parse_channel(a[1], channel, out.error)) return;
         if (!self->need_recorder(out)) return;
         self->start_capture(a[0], channel, out);
       }},
      {"closecapture", "HANDLE", "close a capture's HANDLE; a picture in progress ends", 1, 1,
       [self](const Words& a, Outcome& out) {
         if (self->find_held(a[0], true, out)) self->close_held(a[0], "closed", &out);
       }},
      {"search", "ID CHANNEL BEGIN END [TYPE] | [SECONDS]",
       "ID's recordings of CHANNEL (0: all) from BEGIN to END (YYMMDD-HHMMSS), file TYPE (default 0), as lines; "
       "with no ID, the devices on the LAN answering within SECONDS (default 3)",
       0, 5,
       [self](const Words& a, Outcome& out) {
         if (a.size() <= 1) {
           self->lan_search(a, out);
           return;
         }
         if (a.size() < 4) {
           out.error = "search needs ID CHANNEL BEGIN END [TYPE], or [SECONDS] for the LAN";
           return;
         }
         int channel = 0;
         int type = 0;
         std::string begin;
         std::string end;
         if (!device_id(a[0], out) || !parse_int_in(a[1], 0, kMaxChannel, channel, out.error) ||
             !parse_device_time(a[2], begin, out.error) || !parse_device_time(a[3], end, out.error))
           return;
         if (a.size() > 4 && !parse_int_in(a[4], -999999999, 999999999, type, out.error)) return;
         self->start_search(a[0], channel, begin, end, type, out);
       }},
      {"replay", "ID FILE [CHANNEL]",
       "record a replay of ID's recorded FILE (a search result's name) of CHANNEL (default 1)", 2, 3,
       [self](const Words& a, Outcome& out) {
         int channel = 1;
         if (!device_id(a[0], out) || !parse_replay_file(a[1], out.error)) return;
         if (a.size() > 2 && !parse_channel(a[2], channel, out.error)) return;
         if (!self->need_recorder(out)) return;
         self->start_replay(a[0], a[1], channel, out);
       }},
      {"replaystop", "HANDLE", "stop a replay's HANDLE; its file ends", 1, 1,
       [self](const Words& a, Outcome& out) {
         if (!self->find_held(a[0], false, out)) return;
         if (!self->m_held.at(a[0]).replay) {
           out.error = quote_word(a[0]) + " is no replay: close it";
           return;
         }
         self->close_held(a[0], "closed", &out);
       }},
      {"talk", "ID FILE", "talk with ID: send FILE (G.711, 8000 bytes/s) at its rate, record what comes back", 2, 2,
       [self](const Words& a, Outcome& out) {
         if (!device_id(a[0], out)) return;
         if (!self->need_recorder(out)) return;
         self->start_talk(a[0], a[1], out);
       }},
      {"talkstop", "HANDLE", "end the talk of a talk's HANDLE; its file ends", 1, 1,
       [self](const Words& a, Outcome& out) {
         if (self->find_talk(a[0], out)) self->close_held(a[0], "closed", &out);
       }},
      {"download", "ID FILE", "download the file FILE of ID into a file of its own; a line when complete", 2, 2,
       [self](const Words& a, Outcome& out) {
         if (!device_id(a[0], out) || !Downloads::parse_name(a[1], out.error)) return;
         if (!self->need_recorder(out)) return;
         self->start_download(a[0], a[1], false, out);
       }},
      {"snapdownload", "ID FILE", "download the stored picture FILE of ID, likewise", 2, 2,
       [self](const Words& a, Outcome& out) {
         if (!device_id(a[0], out) || !Downloads::parse_name(a[1], out.error)) return;
         if (!self->need_recorder(out)) return;
         self->start_download(a[0], a[1], true, out);
       }},
      {"ctrl", "ID CODE", "a control command to ID; waits for its answer (about 3 s at most)", 2, 2,
       [self](const Words& a, Outcome& out) {
         int code = 0;
         if (!device_id(a[0], out) || !parse_int_in(a[1], -999999999, 999999999, code, out.error)) return;
         const std::string id = a[0];
         self->defer("ctrl", out, [id, code](Outcome& o) {
           set_ret(o, VEK_NetDevice_Ctrl(id.c_str(), code));
           o.fields.text("deviceid", id).number("code", code);
         });
       }},
      {"colour", "get ID CHANNEL | set ID CHANNEL V1 V2 V3 V4 V5",
       "read or write the colour values of ID's CHANNEL (from 1); waits for the answer", 3, 8,
       [self](const Words& a, Outcome& out) {
         const bool set = a[0] == "set";
         if (!set && a[0] != "get") {
           out.error = quote_word(a[0]) + " is neither get nor set";
           return;
         }
         if (a.size() != (set ? 8u : 3u)) {
           out.error = set ? "expected: colour set ID CHANNEL V1 V2 V3 V4 V5" : "expected: colour get ID CHANNEL";
           return;
         }
         int channel = 0;
         int v[5] = {0, 0, 0, 0, 0};
         if (!device_id(a[1], out) || !parse_int_in(a[2], -999999999, 999999999, channel, out.error)) return;
         for (std::size_t i = 0; set && i < 5; ++i)
           if (!parse_int_in(a[3 + i], -999999999, 999999999, v[i], out.error)) return;
         const std::string id = a[1];
         self->defer("colour", out, [id, channel, set, v](Outcome& o) mutable {
           set_ret(o, set ? VEK_NetDevice_SetColourParam(id.c_str(), channel, v[0], v[1], v[2], v[3], v[4])
                          : VEK_NetDevice_GetColourParam(id.c_str(), channel, &v[0], &v[1], &v[2], &v[3], &v[4]));
           o.fields.text("deviceid", id).text("op", set ? "set" : "get").number("channel", channel);
           if (o.ret == 0)
             o.fields.raw("values", "[" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                                        std::to_string(v[2]) + "," + std::to_string(v[3]) + "," +
                                        std::to_string(v[4]) + "]");
         });
       }},
      {"config", "ID FILE [TYPE]",
       "send FILE (at most 1024 bytes) to ID as configuration TYPE (default 0); waits for the answer block", 2, 3,
       [self](const Words& a, Outcome& out) {
         int type = 0;
         if (!device_id(a[0], out)) return;
         if (a.size() > 2 && !parse_int_in(a[2], -999999999, 999999999, type, out.error)) return;
         std::ifstream in(a[1], std::ios::binary);
         auto request = std::make_shared<st_device_config>();
         std::memset(request.get(), 0, sizeof *request);
         if (!in.read(request->szConfig, sizeof request->szConfig) && !in.eof()) in.setstate(std::ios::badbit);
         if (!in.is_open() || in.bad()) {
           out.error = "cannot read " + quote_word(a[1]);
           return;
         }
         const std::streamsize length = in.gcount();
         if (length > 1024) {
           out.error = quote_word(a[1]) + " holds more than 1024 bytes";
           return;
         }
         request->nConfigLen = static_cast<int>(length);
         const std::string id = a[0];
         self->defer("config", out, [id, type, request](Outcome& o) {
           st_device_config answer;
           std::memset(&answer, 0, sizeof answer);
           set_ret(o, VEK_NetDevice_TranConfig(id.c_str(), type, request.get(), &answer));
           o.fields.text("deviceid", id).number("type", type).number("sent", request->nConfigLen);
           if (o.ret != 0) return;
           const std::size_t n = answer.nConfigLen > 0
                                     ? std::min<std::size_t>(static_cast<std::size_t>(answer.nConfigLen),
                                                             sizeof answer.szConfig)
                                     : 0;
           o.fields.number("answer_len", static_cast<long long>(n)).text("answer", std::string(answer.szConfig, n));
         });
       }},
      {"serial", "ID HEX", "send the bytes of HEX (pairs of hex digits) to ID's serial port", 2, 2,
       [](const Words& a, Outcome& out) {
         if (!device_id(a[0], out)) return;
         std::vector<unsigned char> bytes;
         if (!parse_hex_bytes(a[1], bytes, out.error)) return;
         set_ret(out, VEK_NetDevice_SendData2CommonPort_Transparent(
                          a[0].c_str(), bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size())));
         out.fields.text("deviceid", a[0]).number("bytes", static_cast<long long>(bytes.size()));
       }},
      {"recordings", "", "the open recordings, and frames of handles not recorded", 0, 0,
       [self](const Words&, Outcome& out) {
         if (!self->need_recorder(out)) return;
         const Recorder::Counts c = self->m_recorder.counts();
         out.fields.text("dir", self->m_recorder.dir()).raw("recordings", self->m_recorder.list_json());
         out.fields.number("stray_frames", static_cast<long long>(c.strayFrames));
         out.fields.number("unexpected_frames", static_cast<long long>(c.unexpectedFrames));
         out.fields.raw("downloads", self->m_downloads.list_json());
       }},
      {"streams", "", "the open live video and replay streams with their start-up figures", 0, 0,
       [self](const Words&, Outcome& out) { out.fields.raw("streams", self->m_streams.list_json()); }},
      {"upgrade", "ID|all FILE [VERSION]",
       "upgrade ID's firmware (every registered device's with all) with FILE; lines as it goes", 2, 3,
       [self](const Words& a, Outcome& out) {
         if (a[0] != "all" && !device_id(a[0], out)) return;
         self->start_upgrade(a[0], a[1], a.size() > 2 ? a[2] : std::string(), out);
       }},
      {"upgradestop", "[ID]", "stop ID's upgrade, or every upgrade", 0, 1,
       [self](const Words& a, Outcome& out) {
         if (!a.empty() && !device_id(a[0], out)) return;
         const std::vector<std::string> ids = a.empty() ? self->m_upgrades.devices() : a;
         for (const std::string& id : ids) self->stop_upgrade(id, "stopped");
         out.fields.number("stopped", static_cast<long long>(ids.size()));
       }},
      {"quit", "", "stop the library and exit", 0, 0, [](const Words&, Outcome& out) { out.quit = true; }},
  };
  add_lan_commands(self, table);
  return table;
}

Gateway::Gateway(const GatewayOptions& options, EventWriter& writer)
    : m_options(options),
      m_writer(writer),
      m_recorder(writer),
      m_streams(writer),
      m_live(std::chrono::seconds(options.lingerSeconds)),
      m_talk(writer, &talk_send),
      m_downloads(writer),
      m_upgrades(writer,
                 [this](const std::string& id) {
                   JsonLine l;
                   l.text("deviceid", id);
                   post(kPostUpgradeEnded, l.str().c_str());
                 }),
      m_commands(make_commands(this)),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  g_writer.store(&m_writer, std::memory_order_release);
  g_recorder.store(&m_recorder, std::memory_order_release);
  g_gateway.store(this, std::memory_order_release);
  g_talk.store(&m_talk, std::memory_order_release);
  g_downloads.store(&m_downloads, std::memory_order_release);
  g_upgrades.store(&m_upgrades, std::memory_order_release);
  g_streams.store(&m_streams, std::memory_order_release);
  g_live.store(&m_live, std::memory_order_release);
  m_live.set_wake([this] { post(kPostViewers, "{}"); });
  // A viewer of a stream that cannot start gets its cause.
  m_streams.set_failure_listener([this](void* handle, const char* cause) { m_live.fail(handle, cause); });
}

std::string Gateway::command_list() { return command_help(make_commands(nullptr)); }

Gateway::~Gateway() {
  join_calls();
  if (m_initialised) do_uninit();
  g_live.store(nullptr, std::memory_order_release);
  g_talk.store(nullptr, std::memory_order_release);
  g_streams.store(nullptr, std::memory_order_release);
  g_gateway.store(nullptr, std::memory_order_release);
  g_downloads.store(nullptr, std::memory_order_release);
  g_upgrades.store(nullptr, std::memory_order_release);
  g_recorder.store(nullptr, std::memory_order_release);
  g_writer.store(nullptr, std::memory_order_release);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool Gateway::run_line(const std::string& line, bool tooLong, const JsonLine& tag) {
  m_tag = tag;
  LineResult r = run_command_line(m_commands, line, tooLong);
  m_tag = JsonLine();
  if (r.answered) m_writer.result(r.members.members(tag));
  return !r.quit;
}

void Gateway::do_init(Outcome& out) {
  if (m_initialised) {
    out.error = "already initialised (uninit first)";
    return;
  }
  if (!m_options.recordDir.empty() && !m_recorder.enabled()) {
    std::string why;
    if (!m_recorder.open(m_options.recordDir, why)) {
      out.error = "--record-dir: " + why;
      return;
    }
  }
  if (!m_options.recordDir.empty() && !m_downloads.enabled()) {
    std::string why;
    if (!m_downloads.open(m_options.recordDir, why)) {
      out.error = "--record-dir: " + why;
      return;
    }
  }
  if (m_wakeFd < 0) {
    out.error = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  st_work_param param;
  std::memset(&param, 0, sizeof param);
  std::snprintf(param.szMediaIp, sizeof param.szMediaIp, "%s", m_options.mediaIp.c_str());
  param.nMediaPort = m_options.port;
  // The library takes its server type from the callbacks it is given.
  param.fnEventCB = m_options.serverType == 2 ? nullptr : &on_event;
  param.fnFrameCB = m_options.serverType == 1 ? nullptr : &on_frame;
  param.llUserData = 0;
  out.fields.number("port", m_options.port).text("media_ip", m_options.mediaIp);
  if (m_options.serverType != 0) out.fields.number("server_type", m_options.serverType);

  {
    std::unique_lock<std::shared_mutex> lib(m_libLock);
    set_ret(out, VEK_NetDevice_Init(param));
    m_initResult = out.ret;
    if (out.ret != 0) {
      // A failed Init leaves what it made before the failure; Uninit releases it.
      VEK_NetDevice_Uninit();
      return;
    }
    m_statsReady = true;
  }
  m_initialised = true;
  // A null device id subscribes every device, present and future.
  const int gps = VEK_NetDevice_GetGPS(nullptr, true);
  const int alarm = VEK_NetDevice_GetAlarm(nullptr, true);
  if (gps != 0 || alarm != 0) out.error = "subscribing all devices failed: " + describe_result(gps != 0 ? gps : alarm);
}

void Gateway::defer(const std::string& name, Outcome& out, std::function<void(Outcome&)> call) {
  out.deferred = true;
  // Threads of calls that ended are joined as new ones start.
  for (auto it = m_calls.begin(); it != m_calls.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_calls.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  EventWriter* writer = &m_writer;
  const JsonLine tag = m_tag;
  m_calls.push_back({std::thread([name, call, done, writer, tag] {
                       Outcome o;
                       call(o);
                       JsonLine line;
                       line.text("cmd", name).boolean("ok", o.error.empty());
                       if (o.called) line.number("ret", o.ret);
                       if (!o.error.empty()) line.text("error", o.error);
                       line.members(o.fields).members(tag);
                       writer->result(line);
                       done->store(true);
                     }),
                     done});
}

void Gateway::join_calls() {
  for (Call& c : m_calls) c.thread.join();
  m_calls.clear();
}

void Gateway::do_uninit() {
  join_calls();
  // No talk sends while the library goes down.
  m_talk.remove_all();
  {
    // Returns only when no library thread runs any more, so no callback can
    // follow it.
    std::unique_lock<std::shared_mutex> lib(m_libLock);
    m_statsReady = false;
    VEK_NetDevice_Uninit();
  }
  m_initialised = false;
  m_streams.forget_all();
  m_live.end_all("uninit");
  // The handles are gone with the library.
  m_recorder.stop_all("uninit");
  m_downloads.stop_all("uninit");
  for (const std::string& id : m_upgrades.devices()) m_upgrades.remove(id, "uninit");
  m_registered.clear();
  m_held.clear();
  m_tokens.clear();
  std::lock_guard<std::mutex> lk(m_pendingLock);
  m_pending.clear();
}

const char* Gateway::start_cause(const std::string& id) const {
  return m_registered.count(id) != 0 ? StreamTracker::kCauseNotSent : StreamTracker::kCauseNotOnline;
}

void Gateway::track(void* handle, const std::string& token, StreamTracker::Info info, const std::string& sessionId) {
  info.token = token;
  info.sessionId = sessionId;
  m_streams.opened(handle, info);
  // The library keeps the request for a device that is not there and sends
  // it when the device registers: a start after that is a late one.
  if (m_registered.count(info.deviceId) == 0) m_streams.device_offline(handle);
}

bool Gateway::library_stats(std::string& json) {
  std::shared_lock<std::shared_mutex> lib(m_libLock);
  if (!m_statsReady) return false;
  char text[8192];
  if (VEK_NetDevice_GetStats(text, sizeof text) != 0) return false;
  json.assign(text, strnlen(text, sizeof text));
  return true;
}

bool Gateway::need_recorder(Outcome& out) const {
  if (m_recorder.enabled()) return true;
  out.error = "nothing records: start the gateway with --record-dir DIR";
  return false;
}

std::string Gateway::token_of(void* handle) const {
  const auto it = handle != nullptr ? m_tokens.find(handle) : m_tokens.end();
  return it == m_tokens.end() ? std::string() : it->second;
}

std::string Gateway::new_token(const Held& held) {
  const std::string token = "h" + std::to_string(++m_lastToken);
  m_held[token] = held;
  m_tokens[held.handle] = token;
  return token;
}

bool Gateway::find_held(const std::string& word, bool capture, Outcome& out, bool talkToo) const {
  const auto it = m_held.find(word);
  if (it == m_held.end()) {
    out.error = quote_word(word) + " is no open handle (see recordings)";
    return false;
  }
  if (it->second.talk) {
    if (!talkToo) out.error = quote_word(word) + " is a talk: talkstop it";
    return talkToo;
  }
  if (it->second.capture != capture) {
    out.error = quote_word(word) + (capture ? " is live video: close it" : " is a capture: closecapture it");
    return false;
  }
  return true;
}

bool Gateway::find_talk(const std::string& word, Outcome& out) const {
  const auto it = m_held.find(word);
  if (it == m_held.end() || !it->second.talk) {
    out.error = quote_word(word) + (it == m_held.end() ? " is no open handle (see recordings)" : " is no talk");
    return false;
  }
  return true;
}

void Gateway::open_stream(const std::string& id, int channel, int streamType, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel).number("stream", streamType);
  void* handle = nullptr;
  std::string token;
  std::string file;
  std::string why;
  bool recording = false;
  {
    // Frames of the new handle wait for the recording (Recorder.h).
    std::unique_lock<std::mutex> gate = m_recorder.admit();
    set_ret(out, VEK_NetDevice_OpenStream(id.c_str(), channel, static_cast<unsigned>(streamType), &handle));
    if (out.ret != 0) {
      m_streams.refused(stream_info(id, channel, streamType, std::string()), start_cause(id), out.ret);
      return;
    }
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // Opening again returns the handle held already; the device is asked
    // again under a new session id, and the file goes on.
    token = token_of(handle);
    Recorder::Info info;
    info.token = token.empty() ? "h" + std::to_string(m_lastToken + 1) : token;
    info.deviceId = id;
    info.channel = channel;
    info.streamType = streamType;
    info.sessionId = session_of(handle);
    info.fileAtFirstFrame = true;
    recording = m_recorder.start_stream(handle, info, file, why);
    if (recording && token.empty()) token = new_token(Held{handle, false, id, channel, streamType});
    if (recording) track(handle, token, stream_info(id, channel, streamType, std::string()), info.sessionId);
    if (recording) {
      LiveStreams::Key key;
      key.deviceId = id;
      key.channel = channel;
      key.streamType = streamType;
      share_with_viewers(token, key);
    }
  }
  if (!recording) {
    // Not recorded: the stream is not left open for frames nobody writes.
    if (token.empty()) VEK_NetDevice_CloseStream(handle);
    out.error = why;
    return;
  }
  out.fields.text("handle", token);
  if (!file.empty()) out.fields.text("file", file);
  out.fields.text("session", session_of(handle));
  // A media server's open: what the signalling server tells the device.
  if (m_options.serverType == 2) media_fields(out);
}

void Gateway::start_capture(const std::string& id, int channel, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel);
  void* handle = nullptr;
  std::string token;
  {
    std::unique_lock<std::mutex> gate = m_recorder.admit();
    set_ret(out, VEK_NetDevice_Capture(id.c_str(), channel, &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // One capture per device: a second one comes under the same handle.
    token = token_of(handle);
    if (token.empty()) token = new_token(Held{handle, true, id, channel, 0});
    m_held[token].channel = channel;
    Recorder::Info info;
    info.token = token;
    info.deviceId = id;
    info.channel = channel;
    info.sessionId = session_of(handle);
    m_recorder.start_capture(handle, info);
  }
  out.fields.text("handle", token);
}

void Gateway::start_search(const std::string& id, int channel, const std::string& begin, const std::string& end,
                           int fileType, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel).text("begin", begin).text("end", end);
  out.fields.number("type", fileType);
  void* handle = nullptr;
  std::string token;
  {
    // Results of the new handle wait for it to be entered (Recorder.h).
    std::unique_lock<std::mutex> gate = m_recorder.admit();
    // Channel 0 reaches the device as -1: every channel.
    set_ret(out, VEK_NetDevice_Query(id.c_str(), fileType, begin.c_str(), end.c_str(), channel, &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // One search per device: a second one comes under the same handle.
    token = token_of(handle);
    if (token.empty()) {
      Held held{handle, false, id, channel, 0};
      held.search = true;
      token = new_token(held);
    }
    m_held[token].channel = channel;
    Recorder::Info info;
    info.token = token;
    info.deviceId = id;
    info.channel = channel;
    info.sessionId = session_of(handle);
    m_recorder.start_search(handle, info);
  }
  out.fields.text("handle", token);
}

void Gateway::start_replay(const std::string& id, const std::string& file, int channel, Outcome& out) {
  out.fields.text("deviceid", id).number("channel", channel).text("replay", file);
  void* handle = nullptr;
  std::string token;
  std::string name;
  std::string why;
  bool recording = false;
  {
    std::unique_lock<std::mutex> gate = m_recorder.admit();
    set_ret(out, VEK_NetDevice_ReplayStart(id.c_str(), channel, file.c_str(), 0, 0, &handle));
    if (out.ret != 0) {
      m_streams.refused(stream_info(id, channel, 0, file), start_cause(id), out.ret);
      return;
    }
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // Every replay start is a handle of its own.
    Recorder::Info info;
    info.token = "h" + std::to_string(m_lastToken + 1);
    info.deviceId = id;
    info.channel = channel;
    info.sessionId = session_of(handle);
    info.replayOf = file;
    info.fileAtFirstFrame = true;
    recording = m_recorder.start_stream(handle, info, name, why);
    if (recording) {
      Held held{handle, false, id, channel, 0};
      held.replay = true;
      token = new_token(held);
      track(handle, token, stream_info(id, channel, 0, file), info.sessionId);
      LiveStreams::Key key;
      key.kind = LiveStreams::Kind::Replay;
      key.deviceId = id;
      key.channel = channel;
      key.file = file;
      share_with_viewers(token, key);
    }
  }
  if (!recording) {
    VEK_NetDevice_ReplayStop(handle);
    out.error = why;
    return;
  }
  out.fields.text("handle", token);
  if (!name.empty()) out.fields.text("file", name);
}

void Gateway::start_talk(const std::string& id, const std::string& path, Outcome& out) {
  out.fields.text("deviceid", id);
  std::string audio;
  if (!read_talk_file(path, audio, out.error)) return;
  void* handle = nullptr;
  std::string token;
  std::string file;
  std::string why;
  bool recording = false;
  {
    // Frames of the new handle wait for the recording (Recorder.h).
    std::unique_lock<std::mutex> gate = m_recorder.admit();
    set_ret(out, VEK_NetDevice_TalkStart(id.c_str(), 1, &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // One talk per device: talking again gives the handle held already;
    // the device is asked again and the new file goes out from its start.
    token = token_of(handle);
    Recorder::Info info;
    info.token = token.empty() ? "h" + std::to_string(m_lastToken + 1) : token;
    info.deviceId = id;
    info.sessionId = session_of(handle);
    recording = m_recorder.start_talk(handle, info, file, why);
    if (recording && token.empty()) {
      Held held;
      held.handle = handle;
      held.deviceId = id;
      held.talk = true;
      token = new_token(held);
    }
  }
  if (!recording) {
    if (token.empty()) VEK_NetDevice_TalkStop(handle);
    out.error = why;
    return;
  }
  const std::size_t bytes = audio.size();
  m_talk.add(handle, token, id, std::move(audio));
  out.fields.text("handle", token).text("file", file).number("bytes", static_cast<long long>(bytes));
}

void Gateway::close_held(const std::string& token, const std::string& reason, Outcome* out) {
  const auto it = m_held.find(token);
  if (it == m_held.end()) return;
  const Held held = it->second;
  m_held.erase(it);
  m_tokens.erase(held.handle);
  // The sending ends before the talk does.
  const TalkSender::Progress sent = held.talk ? m_talk.remove(held.handle) : TalkSender::Progress();
  // The library first: frames up to the close are still written.
  int ret = 0;
  if (held.talk) {
    ret = VEK_NetDevice_TalkStop(held.handle);
  } else if (held.capture) {
    ret = VEK_NetDevice_CloseCapture(held.handle);
  } else if (held.search) {
    ret = VEK_NetDevice_CloseQuery(held.handle);
  } else if (held.replay) {
    ret = VEK_NetDevice_ReplayStop(held.handle);
  } else if (held.direct) {
    ret = VEK_NetDevice_DirectStopStream(held.handle);
  } else {
    ret = VEK_NetDevice_CloseStream(held.handle);
  }
  m_streams.closed(held.handle);
  m_live.ended(held.handle, reason);
  JsonLine summary;
  m_recorder.stop(held.handle, reason, &summary);
  if (out != nullptr) {
    set_ret(*out, ret);
    out->fields.text("handle", token).text("deviceid", held.deviceId);
    if (held.talk) {
      out->fields.boolean("talk", true).number("sent_bytes", static_cast<long long>(sent.bytes));
    } else {
      out->fields.number("channel", held.channel);
      if (!held.capture && !held.search && !held.replay) out->fields.number("stream", held.streamType);
    }
    out->fields.members(summary);
  }
}

void Gateway::post(int eventType, const char* json) {
  if (json == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(m_pendingLock);
    m_pending.emplace_back(eventType, json);
  }
  const std::uint64_t one = 1;
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
    // EAGAIN: the counter is full, so the input thread wakes anyway.
  }
}

void Gateway::run_pending() {
  std::uint64_t n = 0;
  if (m_wakeFd >= 0 && read(m_wakeFd, &n, sizeof n) < 0) {
    // EAGAIN: nothing was signalled; the queue is looked at anyway.
  }
  std::deque<std::pair<int, std::string>> batch;
  {
    std::lock_guard<std::mutex> lk(m_pendingLock);
    batch.swap(m_pending);
  }
  for (const auto& e : batch) {
    if (!m_initialised) break;
    on_pending(e.first, e.second);
  }
}

void Gateway::on_pending(int eventType, const std::string& json) {
  if (eventType == kPostViewers) {
    serve_viewers();
    return;
  }
  std::string id;
  if (!json_string_member(json, "deviceid", id)) return;
  if (eventType == kPostUpgradeEnded) {
    stop_upgrade(id, std::string());
    return;
  }
  if (eventType == VEK_EVENT_OFFLINE) {
    m_registered.erase(id);
    stop_upgrade(id, "device offline");
  }
  if (eventType == VEK_EVENT_REGISTER) {
    m_registered.insert(id);
    // Again after every re-registration: the offline before it closed the
    // handles.
    for (const int channel : m_options.autoVideo.channels) {
      Outcome out;
      open_stream(id, channel, m_options.autoVideo.streamType, out);
      JsonLine line;
      line.text("cmd", "open").boolean("ok", out.error.empty()).boolean("auto", true);
      if (out.called) line.number("ret", out.ret);
      if (!out.error.empty()) line.text("error", out.error);
      line.members(out.fields);
      m_writer.result(line);
    }
    return;
  }
  // Downloads: the device's all when it goes offline, the link's when it
  // ends (a device drops it once it has sent the file).
  if (eventType == VEK_EVENT_OFFLINE) {
    for (void* h : m_downloads.handles_of_device(id)) close_download(token_of_download(h), "device offline", nullptr);
  } else {
    std::string guid;
    if (json_string_member(json, "guid", guid)) {
      if (void* h = m_downloads.handle_of_session(guid))
        close_download(token_of_download(h), "media offline", nullptr);
    }
  }
  std::vector<std::string> ended;
  if (eventType == VEK_EVENT_OFFLINE) {
    for (const auto& kv : m_held)
      if (kv.second.deviceId == id) ended.push_back(kv.first);
  } else {
    // 48 names the link by the session id it was opened with; a link that
    // was replaced or closed already names none of the held handles.
    std::string guid;
    if (!json_string_member(json, "guid", guid) || guid.empty()) return;
    const std::string token = token_of(m_recorder.handle_of_session(guid));
    if (!token.empty() && m_held[token].deviceId == id) ended.push_back(token);
  }
  // Before the close forgets them: a start that never got its first frame failed.
  for (const std::string& token : ended) {
    void* h = m_held[token].handle;
    if (eventType == VEK_EVENT_OFFLINE) {
      m_streams.device_offline(h);
    } else {
      m_streams.link_closed(h);
    }
  }
  for (const std::string& token : ended)
    close_held(token, eventType == VEK_EVENT_OFFLINE ? "device offline" : "media offline", nullptr);
}

void Gateway::start_download(const std::string& id, const std::string& name, bool snapshot, Outcome& out) {
  out.fields.text("deviceid", id).text("name", name);
  void* handle = nullptr;
  std::string file;
  std::string why;
  Downloads::Info info;
  {
    // Pieces of the new handle wait for the download to be entered.
    std::unique_lock<std::mutex> gate = m_downloads.admit();
    set_ret(out, snapshot ? VEK_NetDevice_DownloadSnap(id.c_str(), name.c_str(), &handle)
                          : VEK_NetDevice_DownloadFile(id.c_str(), name.c_str(), &handle));
    if (out.ret != 0) return;
    if (handle == nullptr) {
      out.error = "the library returned no handle";
      return;
    }
    // The same file again (or another snapshot) comes under the held handle.
    std::string token = token_of_download(handle);
    info.token = token.empty() ? "h" + std::to_string(++m_lastToken) : token;
    info.deviceId = id;
    info.name = name;
    info.snapshot = snapshot;
    info.sessionId = session_of(handle);
    if (!m_downloads.start(handle, info, file, why)) {
      if (token.empty()) {
        if (snapshot) {
          VEK_NetDevice_CloseDownloadSnap(handle);
        } else {
          VEK_NetDevice_CloseDownloadFile(handle);
        }
      }
      out.error = why;
      return;
    }
  }
  out.fields.text("handle", info.token).text("file", file);
}

std::string Gateway::token_of_download(void* handle) const {
  return handle == nullptr ? std::string() : m_downloads.token_of(handle);
}

bool Gateway::close_download(const std::string& token, const std::string& reason, Outcome* out) {
  void* handle = m_downloads.handle_of_token(token);
  if (handle == nullptr) return false;
  const bool snapshot = m_downloads.is_snapshot(handle);
  // The library first: pieces up to the close are still written.
  const int ret = snapshot ? VEK_NetDevice_CloseDownloadSnap(handle) : VEK_NetDevice_CloseDownloadFile(handle);
  JsonLine summary;
  m_downloads.stop(handle, reason, &summary);
  if (out != nullptr) {
    set_ret(*out, ret);
    out->fields.text("handle", token).members(summary);
  }
  return true;
}

void Gateway::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastTick < kTickEvery) return;
  m_lastTick = now;
  m_recorder.tick();
  m_streams.tick();
  close_unwatched();
  for (const std::string& id : m_upgrades.expire(now, std::chrono::seconds(m_options.upgradeTimeout)))
    stop_upgrade(id, "no progress");
}

void Gateway::start_upgrade(const std::string& target, const std::string& path, const std::string& version,
                            Outcome& out) {
  // The library reads the file on its own thread, by this name.
  char* resolved = realpath(path.c_str(), nullptr);
  struct stat st {};
  if (resolved == nullptr || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "cannot read " + quote_word(path) + (resolved == nullptr ? std::string(": ") + std::strerror(errno)
                                                                          : std::string(": not a file"));
    std::free(resolved);
    return;
  }
  const std::string file(resolved);
  std::free(resolved);
  out.fields.text("file", file).number("file_size", static_cast<long long>(st.st_size));
  std::vector<std::string> ids;
  if (target == "all") {
    ids.assign(m_registered.begin(), m_registered.end());
  } else {
    ids.push_back(target);
  }
  std::string started = "[";
  std::string refused = "[";
  int last = 0;
  for (const std::string& id : ids) {
    Upgrades::Info info;
    info.token = "h" + std::to_string(++m_lastToken);
    info.deviceId = id;
    info.file = file;
    info.fileSize = static_cast<long long>(st.st_size);
    // A running upgrade of the device ends first: one per device.
    stop_upgrade(id, "replaced");
    m_upgrades.start(info);
    void* handle = nullptr;
    last = VEK_NetDevice_UpgradeStart(id.c_str(), file.c_str(), version.c_str(), &handle);
    JsonLine l;
    l.text("deviceid", id);
    if (last != 0) {
      m_upgrades.forget(id);
      l.number("ret", last).text("error", describe_result(last));
      refused += (refused.size() > 1 ? "," : "") + l.str();
      continue;
    }
    m_upgrades.set_handle(id, handle);
    l.text("handle", info.token);
    started += (started.size() > 1 ? "," : "") + l.str();
  }
  out.fields.raw("started", started + "]");
  if (refused.size() > 1) out.fields.raw("refused", refused + "]");
  if (target != "all") set_ret(out, last);
}

void Gateway::stop_upgrade(const std::string& id, const std::string& reason) {
  if (void* handle = m_upgrades.remove(id, reason.empty() ? "stopped" : reason)) VEK_NetDevice_UpgradeStop(handle);
}

}  // namespace gateway
}  // namespace vek
