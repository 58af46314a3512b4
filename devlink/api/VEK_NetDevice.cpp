// The C interface: a thin gate per function. Each checks that the library
// is initialised, takes a counted reference to the registry, forwards, and
// returns the result. No exception leaves a function.

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>

#include "api/control.h"
#include "api/json_text.h"
#include "codec/str_format.h"
#include "devlink/vek_errors.h"
#include "devlink/vek_netdevice.h"
#include "dispatch/NetManager.h"
#include "net/lib_stats.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"

namespace {

using vek::device::control;
using vek::device::DeviceManager;

// Runs f(registry) when initialised; ERR_NOT_INITED otherwise, ERR_INTERNAL
// when something throws.
template <typename F>
int forward(F&& f) {
  // The try also covers GetInstance and the lambda itself, so a failed allocation or a throwing
  // registry call comes back as ERR_INTERNAL and does not unwind into the C host.
  try {
    // GetInstance creates an object when there is none, so a call made before Init or after Uninit
    // finds a fresh control whose flag is false, and returns ERR_NOT_INITED.
    control* c = control::GetInstance();
    // The flag is tested apart from the pointer because an Init that failed half-way can leave a
    // registry behind. The flag stays false then, and that registry is not used.
    if (!c->IsInited()) return ERR_NOT_INITED;
    // This local copy holds a reference until f has returned, so the registry outlives the call
    // even if control drops its own pointer meanwhile.
    boost::shared_ptr<DeviceManager> registry = c->GetDeviceManager();
    if (!registry) return ERR_NOT_INITED;
    return f(*registry);
  } catch (...) {
    return ERR_INTERNAL;
  }
}

// A port the host passes: 0 to 65535, or 1 to 65535 where 0 names nothing.
// Checked here, before anything takes the low 16 bits of it.
bool port_ok(int port, bool zeroMeansSomething) {
  return port <= 65535 && (zeroMeansSomething ? port >= 0 : port >= 1);
}

// Channels count from 1 at the host, from 0 inside; wraps instead of
// overflowing for INT_MIN.
int zero_based(int channel) { return static_cast<int>(static_cast<unsigned>(channel) - 1u); }

// The counters of VEK_NetDevice_GetStats as one JSON object. The gauges
// (records, sessions, queue) read the live objects; without them they are 0.
std::string stats_json() {
  namespace st = vek::stats;
  // The text is built by hand and starts with the opening brace alone. The member helper relies on
  // that: a length above 1 means something was already written and a comma is due, so the first
  // member gets none.
  std::string out = "{";
  auto member = [&out](const char* name, unsigned long long value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
  };
  // Both counters are read once into locals, so connections_open and connections_closed in the
  // same text agree with each other. With 10 started and 7 closed the gauge is 3; if closed has
  // moved on to 11 by the second read, it is 0.
  const std::uint64_t started = st::get(st::kConnectionsStarted);
  const std::uint64_t closed = st::get(st::kConnectionsClosed);
  // Read one after the other: a close counted between the two reads must
  // not make the difference wrap.
  member("connections_open", started > closed ? started - closed : 0);
  member("connections_accepted", st::get(st::kConnectionsAccepted));
  member("connections_closed", closed);
  member("units_received", st::get(st::kUnitsReceived));
  member("units_sent", st::get(st::kUnitsSent));
  member("bytes_received", st::get(st::kBytesReceived));
  member("bytes_sent", st::get(st::kBytesSent));
  member("bad_streams", st::get(st::kBadStreams));
  // Statistics do not go through forward, so they can be asked for without a successful Init. The
  // counters are then reported as they stand, and the gauges taken from a manager that does not
  // exist keep the zeros set below.
  control* c = control::GetInstance();
  std::size_t records = 0;
  std::size_t known = 0;
  std::size_t online = 0;
  // Each pointer declared in an if condition keeps its manager alive for that statement only,
  // which is long enough to take the number. CountSessions fills both session gauges in one call.
  if (boost::shared_ptr<vek::device::NetManager> net = c->GetNetManager()) records = net->GetRecordCount();
  if (boost::shared_ptr<DeviceManager> registry = c->GetDeviceManager()) registry->CountSessions(known, online);
  member("records_held", records);
  member("sessions_known", known);
  member("sessions_online", online);
  // By em_buss_type; 0 (none) is left out.
  static const char* const kBusiness[st::kBusinessTypes] = {
      nullptr, "live", "talk", "search", "snap_download", "capture", "replay", "upgrade", "file_download"};
  // The nested object cannot go through member, which writes plain numbers, so its leading comma
  // and braces are written here. Later members see a longer text and add their own commas.
  out += ",\"tasks\":{";
  // The index is both the business type and the position in kBusiness, so the order of the names
  // must follow the type numbers. A type added to the enumeration needs its name in the table too,
  // since an entry left out is a null pointer and cannot be appended.
  for (int b = 1; b < st::kBusinessTypes; ++b) {
    if (b > 1) out += ',';
    out += '"';
    out += kBusiness[b];
    out += "\":";
    out += std::to_string(st::get_tasks(b));
  }
  out += '}';
  member("executor_queue", vek::device::CDevice::m_objTask.QueuedTasks());
  member("frames_delivered", st::get(st::kFramesDelivered));
  member("frames_dropped", st::get(st::kFramesDropped));
  return out + "}";
}

}  // namespace

extern "C" {

DEVLINK_API int VEK_NetDevice_Init(st_work_param param) {
  try {
    // 0 is a library without a server.
    if (!port_ok(param.nMediaPort, true)) return ERR_INVALID_PARAM;
    return control::GetInstance()->Init(param);
  } catch (...) {
    return ERR_INIT_FAILED;
  }
}

// Runs without the initialisation check, because an Init that failed can leave a registry and an
// open log that only Uninit releases. control::Uninit decides for itself whether there is anything
// to do.
DEVLINK_API void VEK_NetDevice_Uninit(void) {
  try {
    control::GetInstance()->Uninit();
  } catch (...) {
    // Nothing to report through a void function; the tear-down went as far
    // as it could.
  }
}

DEVLINK_API int VEK_NetDevice_GetStats(char* buffer, int size) {
  try {
    // The sign of size is tested before it is cast to size_t below; a negative value would
    // otherwise turn into a huge capacity and pass the length test.
    if (buffer == nullptr || size <= 0) return ERR_INVALID_PARAM;
    const std::string text = stats_json();
    // The equal case is refused because the terminating NUL needs a byte as well: a text of 500
    // characters needs a size of at least 501. When the text does not fit, the buffer is left
    // untouched, not cut short.
    if (text.size() >= static_cast<std::size_t>(size)) return ERR_INVALID_PARAM;
    // The extra byte copies the terminator that c_str guarantees.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
  } catch (...) {
    return ERR_INTERNAL;
  }
}

DEVLINK_API int VEK_NetDevice_SetMediaParam(const char* address, int port) {
  return forward([&](DeviceManager& r) {
    // The port devices are told to open media links to.
    return port_ok(port, false) ? r.SetMediaParam(address, port) : ERR_INVALID_PARAM;
  });
}

DEVLINK_API int VEK_NetDevice_GetMediaParam(char* address, int* port) {
  return forward([&](DeviceManager& r) { return r.GetMediaParam(address, port); });
}

DEVLINK_API int VEK_NetDevice_GetHandleParam(void* handle, char* text) {
  return forward([&](DeviceManager& r) { return r.GetHandleParam(handle, text); });
}

DEVLINK_API int VEK_NetDevice_SetHandleParam(void* handle, const char* text) {
  return forward([&](DeviceManager& r) { return r.SetHandleParam(handle, text); });
}

DEVLINK_API int VEK_NetDevice_SetUserData(const char* deviceId, long long user) {
  return forward([&](DeviceManager& r) { return r.SetUserData(deviceId, user); });
}

DEVLINK_API int VEK_NetDevice_Login(const char* address, int port, const char* user,
                                    const char* password, int reserved) {
  return forward([&](DeviceManager& r) {
    return port_ok(port, false) ? r.Login(address, port, user, password, reserved) : ERR_INVALID_PARAM;
  });
}

DEVLINK_API int VEK_NetDevice_Logout(void) {
  return forward([&](DeviceManager& r) { return r.Logout(); });
}

DEVLINK_API int VEK_NetDevice_GetAlarm(const char* deviceId, bool on) {
  return forward([&](DeviceManager& r) { return r.GetAlarm(deviceId, on); });
}

DEVLINK_API int VEK_NetDevice_GetGPS(const char* deviceId, bool on) {
  return forward([&](DeviceManager& r) { return r.GetGps(deviceId, on); });
}

DEVLINK_API int VEK_NetDevice_GetIoStatus(const char* deviceId, unsigned int* inStatus,
                                          int* inCount, unsigned int* outStatus, int* outCount) {
  return forward([&](DeviceManager& r) {
    return r.GetIoStatus(deviceId, inStatus, inCount, outStatus, outCount);
  });
}

DEVLINK_API int VEK_NetDevice_RequestDeviceInfo(const char* deviceId) {
  return forward([&](DeviceManager& r) { return r.RequestDeviceInfo(deviceId); });
}

// ---- Live video and capture ---------------------------------------------------

DEVLINK_API int VEK_NetDevice_OpenStream(const char* deviceId, int channel, unsigned int streamType,
                                         void** handle) {
  // The argument checks sit inside the lambda, so an uninitialised library answers ERR_NOT_INITED
  // even when the arguments are bad too.
  return forward([&](DeviceManager& r) {
    // The type is unsigned, so this one comparison leaves just 0, 1 and 2.
    if (streamType > 2) return ERR_INVALID_PARAM;
    // Checked before the registry is called, so no stream is opened whose handle could not be
    // given back to the host.
    if (handle == nullptr) return ERR_INVALID_PARAM;
    // The registry fills a local that starts as null. It is copied to the host whatever the
    // result, so after a refusal the host reads null, unless the registry set a value, and not
    // what its variable held before.
    void* h = nullptr;
    // Host channel 1 goes on as 0 and channel 3 as 2. A host channel of 0 becomes -1; nothing is
    // range-checked here.
    const int result = r.OpenStream(deviceId, zero_based(channel), static_cast<int>(streamType), h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_OpenStreamCmd(const char* sessionId, const char* deviceId, int channel,
                                            int streamType, void** handle) {
  // Differs from OpenStream in two ways: the stream type is signed and goes on unchecked, and the
  // host may pass a null handle pointer when it does not want the handle. The other functions
  // ending in Cmd treat their handle pointer the same way.
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    const int result = r.OpenStreamCmd(sessionId, deviceId, zero_based(channel), streamType, h);
    // The test guards only the copy to the host. The request has been made by then, and its result
    // is returned either way.
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_CloseStream(void* handle) {
  return forward([&](DeviceManager& r) { return r.CloseStream(handle); });
}

DEVLINK_API int VEK_NetDevice_PtzCtrlOnStream(void* handle, int command, int speed, int parameter) {
  return forward([&](DeviceManager& r) { return r.PtzCtrlOnStream(handle, command, speed, parameter); });
}

DEVLINK_API int VEK_NetDevice_Capture(const char* deviceId, int channel, void** handle) {
  // Follows OpenStream: a null handle pointer is refused before anything starts, and the local is
  // copied out on success and failure alike.
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    const int result = r.Capture(deviceId, zero_based(channel), h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_CaptureCmd(const char* sessionId, const char* deviceId, int channel,
                                         void** handle) {
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    const int result = r.CaptureCmd(sessionId, deviceId, zero_based(channel), h);
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_CloseCapture(void* handle) {
  return forward([&](DeviceManager& r) { return r.CloseCapture(handle); });
}

// ---- Two-way talk ----------------------------------------------------------------

DEVLINK_API int VEK_NetDevice_TalkStart(const char* deviceId, int channel, void** handle) {
  // A null handle pointer is refused first, because TalkSend and TalkStop both need the handle
  // that this call gives out.
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    // The one channel argument the library takes as the host gives it.
    const int result = r.TalkStart(deviceId, channel, h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_TalkStartCmd(const char* sessionId, const char* deviceId, int channel,
                                           void** handle) {
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    // The channel is shifted here but not in TalkStart: for host channel 1 the registry receives 0
    // from this function and 1 from TalkStart. Keep that difference in mind before sharing code
    // between the two.
    const int result = r.TalkStartCmd(sessionId, deviceId, zero_based(channel), h);
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_TalkSend(void* handle, int a, unsigned char* data, int len) {
  return forward([&](DeviceManager& r) { return r.TalkSend(handle, a, data, len); });
}

DEVLINK_API int VEK_NetDevice_TalkStop(void* handle) {
  return forward([&](DeviceManager& r) { return r.TalkStop(handle); });
}

// ---- Record search and replay ------------------------------------------------

DEVLINK_API int VEK_NetDevice_Query(const char* deviceId, int fileType, const char* beginTime,
                                    const char* endTime, int channel, void** handle) {
  // The begin and end times are passed on as the host's text, without being parsed or compared
  // here. Only the handle pointer is checked.
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    const int result = r.Query(deviceId, fileType, beginTime, endTime, zero_based(channel), h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_QueryCmd(const char* sessionId, const char* deviceId, int fileType,
                                       const char* beginTime, const char* endTime, int channel,
                                       void** handle) {
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    // Only the channel is converted; the file type and both times reach the registry as given.
    const int result =
        r.QueryCmd(sessionId, deviceId, fileType, beginTime, endTime, zero_based(channel), h);
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_CloseQuery(void* handle) {
  return forward([&](DeviceManager& r) { return r.CloseQuery(handle); });
}

DEVLINK_API int VEK_NetDevice_ReplayStart(const char* deviceId, int channel, const char* fileName,
                                          int a, int b, void** handle) {
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    // The registry takes one more number than this function offers, and it is fixed at 0 here.
    // ReplayStartCmd lets the host choose it through its parameter c.
    const int result = r.ReplayStart(deviceId, zero_based(channel), fileName, a, b, 0, h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_ReplayStartCmd(const char* sessionId, const char* deviceId,
                                             int channel, const char* fileName, int a, int b,
                                             int c, void** handle) {
  // Passes a, b and c through unchanged, so a call with c equal to 0 gives the registry the same
  // trailing number as ReplayStart does.
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    const int result =
        r.ReplayStartCmd(sessionId, deviceId, zero_based(channel), fileName, a, b, c, h);
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_ReplayStop(void* handle) {
  return forward([&](DeviceManager& r) { return r.ReplayStop(handle); });
}

// ---- File and snapshot download -------------------------------------------

DEVLINK_API int VEK_NetDevice_DownloadFile(const char* deviceId, const char* fileName, void** handle) {
  // The three plain file downloads have the same gate and differ in the registry method they call.
  // As there is no channel argument, nothing is converted.
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    const int result = r.DownloadFile(deviceId, fileName, h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_DownloadFile2(const char* deviceId, const char* fileName, void** handle) {
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    const int result = r.DownloadFile2(deviceId, fileName, h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_DownloadFileEx(const char* deviceId, const char* fileName, int a,
                                             void** handle) {
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    // The additional number a is handed on unchecked; otherwise this gate matches DownloadFile.
    const int result = r.DownloadFileEx(deviceId, fileName, a, h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_DownloadFileCmd(const char* sessionId, const char* deviceId,
                                              const char* fileName, void** handle) {
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    const int result = r.DownloadFileCmd(sessionId, deviceId, fileName, h);
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_CloseDownloadFile(void* handle) {
  return forward([&](DeviceManager& r) { return r.CloseDownloadFile(handle); });
}

DEVLINK_API int VEK_NetDevice_DownloadSnap(const char* deviceId, const char* fileName, void** handle) {
  // Uses the same handle rules as the file downloads, but has its own registry method and its own
  // closing function, CloseDownloadSnap.
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    const int result = r.DownloadSnap(deviceId, fileName, h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_DownloadSnapCmd(const char* sessionId, const char* deviceId,
                                              const char* fileName, void** handle) {
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    const int result = r.DownloadSnapCmd(sessionId, deviceId, fileName, h);
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_CloseDownloadSnap(void* handle) {
  return forward([&](DeviceManager& r) { return r.CloseDownloadSnap(handle); });
}

// ---- Device control, configuration, serial data --------------------------------

DEVLINK_API int VEK_NetDevice_PtzCtrl(const char* deviceId, int channel, int action, int speed,
                                      int parameter) {
  // The channel goes to the registry as the host gave it, whereas DirectPtzCtrl passes it through
  // zero_based.
  return forward(
      [&](DeviceManager& r) { return r.PtzCtrl(deviceId, channel, action, speed, parameter); });
}

DEVLINK_API int VEK_NetDevice_Ctrl(const char* deviceId, int code) {
  return forward([&](DeviceManager& r) { return r.Ctrl(deviceId, code); });
}

DEVLINK_API int VEK_NetDevice_GetColourParam(const char* deviceId, int channel, int* v1, int* v2,
                                             int* v3, int* v4, int* v5) {
  // Reads all five values into a local array first, which lets the host pass null for any value it
  // does not need while the registry still gets five valid references.
  return forward([&](DeviceManager& r) {
    int v[5] = {0, 0, 0, 0, 0};
    const int result =
        r.GetColourParam(deviceId, zero_based(channel), v[0], v[1], v[2], v[3], v[4]);
    // The host's variables are written only on success, so after an error they keep their former
    // values and not the zeros of the local array.
    if (result == 0) {
      // The order of the pointers must match the order of the elements passed to GetColourParam
      // above, because the loop pairs them by index.
      int* out[5] = {v1, v2, v3, v4, v5};
      for (int i = 0; i < 5; ++i)
        if (out[i] != nullptr) *out[i] = v[i];
    }
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_SetColourParam(const char* deviceId, int channel, int v1, int v2,
                                             int v3, int v4, int v5) {
  return forward([&](DeviceManager& r) {
    return r.SetColourParam(deviceId, zero_based(channel), v1, v2, v3, v4, v5);
  });
}

DEVLINK_API int VEK_NetDevice_TranConfig(const char* deviceId, int type, st_device_config* request,
                                         st_device_config* answer) {
  return forward([&](DeviceManager& r) { return r.TranConfig(deviceId, type, request, answer); });
}

// Runs the same request as TranConfig but delivers the answer as an event, not in a record of the
// caller's. The event is raised on the calling thread before the function returns, for failures of
// the registry call as well; a call stopped by forward because the library is not initialised
// raises none.
DEVLINK_API int VEK_NetDevice_TranConfigEx(const char* deviceId, int type,
                                           st_device_config* request) {
  return forward([&](DeviceManager& r) {
    st_device_config answer;
    // Zeroing makes an answer that the registry leaves unfilled read as length 0 and empty text,
    // so uninitialised stack bytes cannot reach the event.
    std::memset(&answer, 0, sizeof answer);
    const int result = r.TranConfig(deviceId, type, request, &answer);
    // A null id is replaced by an empty one, as the text must be a valid string. Escaping keeps a
    // quote or backslash in the id from ending the JSON string early.
    const std::string id = vek::json::escape(deviceId != nullptr ? deviceId : "");
    // A fragment without braces by design; the answer's text is its bytes
    // up to the first NUL, escaped.
    std::string text;
    if (result != 0) {
      text = vek::str_format("\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"ret\":%d, "
                             "\"retstr\":\"config failed\"",
                             VEK_EVENT_CONFIG_RESULT, id.c_str(), result);
    } else {
      // Limits the reported length to the array: zero or a negative length gives 0, and a length
      // beyond szConfig gives the array's size. The scan for the NUL then stays inside this bound,
      // so with a reported length of 10 and a NUL at index 3, three bytes are used.
      const std::size_t most = answer.nConfigLen > 0
                                   ? std::min<std::size_t>(static_cast<std::size_t>(answer.nConfigLen),
                                                           sizeof answer.szConfig)
                                   : 0;
      // The answer is escaped like the id, so configuration text that is itself JSON arrives as
      // one string value. For example, {"a":1} goes out with its quotes escaped.
      text = vek::str_format("\"eventtype\":\"%d\",\"deviceid\":\"%s\",\"ret\":%d, "
                             "\"retstr\":\"%s\"",
                             VEK_EVENT_CONFIG_RESULT, id.c_str(), 0,
                             vek::json::escape(answer.szConfig, strnlen(answer.szConfig, most)).c_str());
    }
    // The user value 0 makes OnEventCB substitute the host's llUserData. An exception that leaves
    // the callback ends in forward, and the caller then gets ERR_INTERNAL instead of the result.
    control::GetInstance()->OnEventCB(0, text.c_str(), VEK_EVENT_CONFIG_RESULT);
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_TranConfigExx(const char* deviceId, int type,
                                            st_device_config* request) {
  // Raises no event at this level, unlike TranConfigEx; the host gets the registry's return value
  // only.
  return forward([&](DeviceManager& r) { return r.TranConfigExx(deviceId, type, request); });
}

DEVLINK_API int VEK_NetDevice_SendData2CommonPort_Transparent(const char* deviceId,
                                                              unsigned char* data, int len) {
  return forward(
      [&](DeviceManager& r) { return r.SendData2CommonPort_Transparent(deviceId, data, len); });
}

// ---- Firmware upgrade ------------------------------------------------------

DEVLINK_API int VEK_NetDevice_UpgradeStart(const char* deviceId, const char* filePath,
                                           const char* version, void** handle) {
  // The path and the version go to the registry unexamined; only a null handle pointer is refused
  // here.
  return forward([&](DeviceManager& r) {
    if (handle == nullptr) return ERR_INVALID_PARAM;
    void* h = nullptr;
    const int result = r.UpgradeStart(deviceId, filePath, version, h);
    *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_UpgradeStartCmd(const char* sessionId, const char* deviceId,
                                              const char* filePath, const char* version,
                                              void** handle) {
  // The handle pointer is optional here too. A host that passes null receives no value that it
  // could later give to UpgradeStop.
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    const int result = r.UpgradeStartCmd(sessionId, deviceId, filePath, version, h);
    if (handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_UpgradeStop(void* handle) {
  return forward([&](DeviceManager& r) { return r.UpgradeStop(handle); });
}

// LAN search and direct mode.
DEVLINK_API int VEK_NetDevice_SetSearchParam(const char* broadcastAddress, int localPort) {
  // Process-wide and allowed before Init: no initialisation check.
  try {
    // A static member is called, so no registry object has to exist. Because forward is bypassed,
    // this function needs its own catch to keep exceptions from the host.
    return DeviceManager::SetSearchParam(broadcastAddress, localPort);
  } catch (...) {
    return ERR_INTERNAL;
  }
}

DEVLINK_API int VEK_NetDevice_Search(int port) {
  return forward([&](DeviceManager& r) {
    // Where the search packet goes: port 0 reaches no device.
    return port_ok(port, false) ? r.Search(port) : ERR_INVALID_PARAM;
  });
}

DEVLINK_API int VEK_NetDevice_StopSearch(void) {
  return forward([&](DeviceManager& r) { return r.StopSearch(); });
}

DEVLINK_API int VEK_NetDevice_DirectOpenStream(const char* address, int port, int channel,
                                               int streamType, void** handle) {
  return forward([&](DeviceManager& r) {
    void* h = nullptr;
    const int result = r.DirectOpenStream(address, port, zero_based(channel), streamType, h);
    // Here the host's variable is written on success only, unlike in the other opening functions,
    // which store null or the registry's value on failure as well. A host should therefore look at
    // the result before it uses the handle.
    if (result == 0 && handle != nullptr) *handle = h;
    return result;
  });
}

DEVLINK_API int VEK_NetDevice_DirectStopStream(void* handle) {
  return forward([&](DeviceManager& r) { return r.DirectStopStream(handle); });
}

DEVLINK_API int VEK_NetDevice_DirectPtzCtrl(const char* address, int port, int channel, int action,
                                            int speed, int parameter) {
  return forward([&](DeviceManager& r) {
    // Takes host channels from 1, as DirectOpenStream does, so the same number names the same
    // channel in both.
    return r.DirectPtzCtrl(address, port, zero_based(channel), action, speed, parameter);
  });
}

}  // extern "C"

// Returns 0 without touching control, so it answers the same before Init and after Uninit.
DEVLINK_API int VEK_NetDevice_test() { return 0; }
