#include "Gateway.h"

#include <atomic>
#include <cstdio>
#include <cstring>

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

// The writer of the one Gateway; see the header.
std::atomic<EventWriter*> g_writer{nullptr};

// The event callback, on library threads, concurrently: the text is valid
// only during the call, so the writer copies it into a line at once.
void on_event(long long user, const char* json, int eventType) {
  if (EventWriter* w = g_writer.load(std::memory_order_acquire)) w->event(user, json, eventType);
}

void set_ret(Outcome& out, int ret) {
  out.called = true;
  out.ret = ret;
  if (ret != 0) out.error = describe_result(ret);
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

  return {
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
      {"quit", "", "stop the library and exit", 0, 0, [](const Words&, Outcome& out) { out.quit = true; }},
  };
}

Gateway::Gateway(const GatewayOptions& options, EventWriter& writer)
    : m_options(options), m_writer(writer), m_commands(make_commands(this)) {
  g_writer.store(&m_writer, std::memory_order_release);
}

std::string Gateway::command_list() { return command_help(make_commands(nullptr)); }

Gateway::~Gateway() {
  if (m_initialised) do_uninit();
  g_writer.store(nullptr, std::memory_order_release);
}

bool Gateway::run_line(const std::string& line, bool tooLong) {
  LineResult r = run_command_line(m_commands, line, tooLong);
  if (r.answered) m_writer.result(r.members);
  return !r.quit;
}

void Gateway::do_init(Outcome& out) {
  if (m_initialised) {
    out.error = "already initialised (uninit first)";
    return;
  }
  st_work_param param;
  std::memset(&param, 0, sizeof param);
  std::snprintf(param.szMediaIp, sizeof param.szMediaIp, "%s", m_options.mediaIp.c_str());
  param.nMediaPort = m_options.port;
  param.fnEventCB = &on_event;
  param.fnFrameCB = nullptr;  // no media business yet
  param.llUserData = 0;
  out.fields.number("port", m_options.port).text("media_ip", m_options.mediaIp);

  set_ret(out, VEK_NetDevice_Init(param));
  if (out.ret != 0) {
    // A failed Init leaves what it made before the failure; Uninit releases it.
    VEK_NetDevice_Uninit();
    return;
  }
  m_initialised = true;
  // A null device id subscribes every device, present and future.
  const int gps = VEK_NetDevice_GetGPS(nullptr, true);
  const int alarm = VEK_NetDevice_GetAlarm(nullptr, true);
  if (gps != 0 || alarm != 0) out.error = "subscribing all devices failed: " + describe_result(gps != 0 ? gps : alarm);
}

void Gateway::do_uninit() {
  // Returns only when no library thread runs any more, so no callback can
  // follow it.
  VEK_NetDevice_Uninit();
  m_initialised = false;
}

}  // namespace gateway
}  // namespace vek
