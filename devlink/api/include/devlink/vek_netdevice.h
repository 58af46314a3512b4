#ifndef DEVLINK_VEK_NETDEVICE_H
#define DEVLINK_VEK_NETDEVICE_H
/* devlink's C interface. A host server initialises the library with
 * VEK_NetDevice_Init, receives every device event as JSON through the event
 * callback and every media frame or file chunk through the frame callback,
 * and steers devices with the functions below.
 *
 * Every function returns 0 or an ERR_* code (devlink/vek_errors.h); every
 * function but Init and Uninit returns ERR_NOT_INITED before a successful
 * Init and after Uninit. Functions may be called from any thread, also from
 * inside a callback (the library holds no lock of its own while it calls
 * the host), but never concurrently with Init or Uninit, and Init and
 * Uninit never from inside a callback.
 *
 * Channels are counted from 1. Callback texts and payloads belong to the
 * library and are valid only during the call. */

#include "devlink/vek_errors.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#define DEVLINK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Event callback: user value (the device's own where one was set, else the
 * record's llUserData), JSON text, event number (eNetEvent). */
typedef void (*EventCallback)(long long user, const char* json, int eventType);

/* Frame callback: session handle, payload, payload length, device time stamp
 * (0 where none), four-character frame code (VEK_FRAME_CODE), channel from 1
 * (0 for none), the record's llUserData. */
typedef void (*FrameCallback)(void* handle, unsigned char* data, int len, long long timestamp,
                              int frameCode, int channel, long long user);

/* The initialisation record (48 bytes), passed by value to VEK_NetDevice_Init. */
typedef struct st_work_param {
  char szMediaIp[20];     /* address devices are told to connect media links to */
  int nMediaPort;         /* listening port, also announced to devices; 0: no server */
  EventCallback fnEventCB;
  FrameCallback fnFrameCB;
  long long llUserData;
} st_work_param;

/* A configuration text (configuration transfer). */
typedef struct st_device_config {
  int nConfigLen;
  char szConfig[2048];
} st_device_config;

/* Event numbers: the callback's third argument and the "eventtype" member. */
typedef enum eNetEvent {
  VEK_EVENT_DIRECT_STREAM_CLOSED = 7,
  VEK_EVENT_ALARM = 19,
  VEK_EVENT_GPS = 22,
  VEK_EVENT_LAN_SEARCH = 23,
  VEK_EVENT_CONNECTED = 24,
  VEK_EVENT_OFFLINE = 25,
  VEK_EVENT_REGISTER = 26,
  VEK_EVENT_CONFIG_RESULT = 34,
  VEK_EVENT_DEVICE_STATUS = 39,
  VEK_EVENT_PERIPHERAL_DATA = 43,
  VEK_EVENT_TALK_SIGNAL = 45,
  VEK_EVENT_MEDIA_OFFLINE = 48
} eNetEvent;

/* Four characters as the little-endian int the frame callback carries:
 * VEK_FRAME_CODE('0','0','d','c') is "00dc". */
#define VEK_FRAME_CODE(a, b, c, d)                                                  \
  ((int)((unsigned)(unsigned char)(a) | ((unsigned)(unsigned char)(b) << 8) |     \
         ((unsigned)(unsigned char)(c) << 16) | ((unsigned)(unsigned char)(d) << 24)))

/* Lifecycle. Init returns 0 or ERR_INIT_FAILED (also while already
 * initialised); after a failure, Uninit releases what was made. */
DEVLINK_API int VEK_NetDevice_Init(st_work_param param);
DEVLINK_API void VEK_NetDevice_Uninit(void);

/**
 * Writes the library's own counters as one JSON object (a C string) into
 * `buffer`: connections open, accepted and closed; units and bytes received
 * and sent; bad streams; records held; sessions known and online; tasks by
 * business; the executor's queue depth; frames delivered and dropped. The
 * counters count from the library's load, across Init and Uninit; the
 * gauges (records, sessions, queue) are 0 while it is not initialised.
 * May be called from any thread, initialised or not (but, like every
 * function here, not while Init or Uninit runs).
 *
 * @param[out] buffer receives the text and its terminating NUL.
 * @param size the bytes `buffer` holds; 4096 is enough.
 * @return 0; ERR_INVALID_PARAM when `buffer` is null or too small (nothing
 *         is written then); ERR_INTERNAL when the text could not be made.
 */
DEVLINK_API int VEK_NetDevice_GetStats(char* buffer, int size);

/* Media address and port announced to devices. address: at least 20 bytes. */
DEVLINK_API int VEK_NetDevice_SetMediaParam(const char* address, int port);
DEVLINK_API int VEK_NetDevice_GetMediaParam(char* address, int* port);

/* Session id of a handle (text: at least 65 bytes), and replacing it (1 to 64
 * characters), which re-issues the session's request. */
DEVLINK_API int VEK_NetDevice_GetHandleParam(void* handle, char* text);
DEVLINK_API int VEK_NetDevice_SetHandleParam(void* handle, const char* text);

/* The user value a device's events carry; cleared when the device goes offline. */
DEVLINK_API int VEK_NetDevice_SetUserData(const char* deviceId, long long user);

/* Login record: the flag, address, port and user are kept (nothing reads
 * them); the password is neither kept nor logged. */
DEVLINK_API int VEK_NetDevice_Login(const char* address, int port, const char* user,
                                    const char* password, int reserved);
DEVLINK_API int VEK_NetDevice_Logout(void);

/* Alarm and position subscription: a null or empty device id means every device. */
DEVLINK_API int VEK_NetDevice_GetAlarm(const char* deviceId, bool on);
DEVLINK_API int VEK_NetDevice_GetGPS(const char* deviceId, bool on);

/* The device's input/output values from its last status word: input
 * status (a bit per input), input count, output status, output count; all 0
 * before the first. Null outputs are skipped. ERR_NOT_FOUND for an unknown
 * device id. */
DEVLINK_API int VEK_NetDevice_GetIoStatus(const char* deviceId, unsigned int* inStatus,
                                          int* inCount, unsigned int* outStatus, int* outCount);
/* Asks the device for a status snapshot; the answer arrives as event 39. The
 * result of queueing the request (ERR_NOT_FOUND when the device is unknown
 * or has no signalling connection). */
DEVLINK_API int VEK_NetDevice_RequestDeviceInfo(const char* deviceId);

/* Live video. OpenStream: stream type 0, 1 or 2 (above 2: ERR_INVALID_PARAM,
 * nothing sent); the handle names the stream in the frame callback ("00db",
 * "00dc", "00wb", "00dh" frames, channel from 1) until CloseStream. Opening a
 * channel and stream type again returns the same handle and asks the device
 * again. The Cmd form sends the request under the caller's session id (a
 * generated one when empty) and returns a null handle (handle may be null).
 * After CloseStream returns, at most one more frame of the handle reaches the
 * frame callback: one whose delivery had already begun on the stream's
 * library thread (none when CloseStream is called from inside the frame
 * callback, which may do so). PtzCtrlOnStream sends over the
 * stream's media link: nothing before the device has connected it. */
DEVLINK_API int VEK_NetDevice_OpenStream(const char* deviceId, int channel, unsigned int streamType,
                                         void** handle);
DEVLINK_API int VEK_NetDevice_OpenStreamCmd(const char* sessionId, const char* deviceId, int channel,
                                            int streamType, void** handle);
DEVLINK_API int VEK_NetDevice_CloseStream(void* handle);
DEVLINK_API int VEK_NetDevice_PtzCtrlOnStream(void* handle, int command, int speed, int parameter);

/* Capture: the device takes a picture of the channel and sends it in pieces,
 * each a "snap" frame of the handle (time stamp: the device's capture value,
 * channel from 1), until CloseCapture. One capture per device at a time. */
DEVLINK_API int VEK_NetDevice_Capture(const char* deviceId, int channel, void** handle);
DEVLINK_API int VEK_NetDevice_CaptureCmd(const char* sessionId, const char* deviceId, int channel,
                                         void** handle);
DEVLINK_API int VEK_NetDevice_CloseCapture(void* handle);

/* Record search. Query asks the device for its recordings of a channel
 * (from 1) whose time lies between beginTime and endTime (device time text
 * "YYMMDD HHMMSS", at most 23 characters) of fileType (passed on; 7 asks for
 * type 3). Each result arrives as a "flst" frame of the handle whose data
 * is a JSON text (event 31: "filename", "beginTime" with the year digits of
 * beginTime, "filesize", "timelen", "channel", "type"); the end of the
 * results as a "lste" frame (event 37, "num" results). One search per
 * device: a second Query returns the same handle and asks again. CloseQuery
 * ends the search and closes its link; the device is told nothing. The Cmd
 * form sends the request under the caller's session id (a generated one
 * when empty) and returns a null handle (handle may be null). */
DEVLINK_API int VEK_NetDevice_Query(const char* deviceId, int fileType, const char* beginTime,
                                    const char* endTime, int channel, void** handle);
DEVLINK_API int VEK_NetDevice_QueryCmd(const char* sessionId, const char* deviceId, int fileType,
                                       const char* beginTime, const char* endTime, int channel,
                                       void** handle);
DEVLINK_API int VEK_NetDevice_CloseQuery(void* handle);

/* Replay of a recorded file (its name as a search result gives it, at most
 * 127 characters) of a channel (from 1); a and b are the device's replay
 * parameters (b is sent multiplied by 1000; the Cmd form's c likewise, the
 * plain form sends 0 in its place). Each start is a replay of its own,
 * several of one file may run at once. The handle names the replay in the
 * frame callback: first the stream description ("00di", channel 0), then the
 * frames ("00db", "00dc", "00wb") with the device's time stamp and channel
 * from 1, until the device ends the link or ReplayStop closes it. */
DEVLINK_API int VEK_NetDevice_ReplayStart(const char* deviceId, int channel, const char* fileName,
                                          int a, int b, void** handle);
DEVLINK_API int VEK_NetDevice_ReplayStartCmd(const char* sessionId, const char* deviceId,
                                             int channel, const char* fileName, int a, int b,
                                             int c, void** handle);
DEVLINK_API int VEK_NetDevice_ReplayStop(void* handle);

/* Two-way talk: one talk per device. TalkStart asks the device to open its
 * audio link (the channel is passed on unchanged and not used); the handle
 * names the talk in the frame callback, where the device's audio arrives
 * ("00wb" frames), until TalkStop. Starting again returns the same handle
 * and asks the device again. The Cmd form (channel from 1) sends the request
 * under the caller's session id (a generated one when empty) and returns a
 * null handle (handle may be null). TalkSend sends `len` bytes (at most 384;
 * a longer or negative `len` is ERR_INVALID_PARAM, nothing sent) as one
 * audio packet on the handle's audio link (a talk's, or one a device opened
 * for a live video of stream type 2); before the device has connected it,
 * or for an unknown handle, nothing is sent and the result is 0. `a` is not
 * used. TalkStop tells the device and closes the audio link; it leaves any
 * other business's handle alone. */
DEVLINK_API int VEK_NetDevice_TalkStart(const char* deviceId, int channel, void** handle);
DEVLINK_API int VEK_NetDevice_TalkStartCmd(const char* sessionId, const char* deviceId, int channel,
                                           void** handle);
DEVLINK_API int VEK_NetDevice_TalkSend(void* handle, int a, unsigned char* data, int len);
DEVLINK_API int VEK_NetDevice_TalkStop(void* handle);
/* File and snapshot download: the device opens a data link and sends the
 * file in pieces, each a frame of the handle: "0log" for a file download,
 * "0dat" for a snapshot download (the stored picture fileName), channel 0,
 * the data as it came and, as time stamp, the file size the device
 * announced for its last download link (so a host knows the file complete
 * once its pieces add up to it). The library neither joins nor counts the
 * pieces. A file download per file name and one snapshot download per
 * device at a time; while a snapshot download is open every download link
 * of the device is its. The device id must be of a device the library
 * knows (ERR_NOT_FOUND otherwise), except for DownloadFile2, which makes
 * it known (the command reaches a device registered by then). fileName: at
 * most 127 characters, a Cmd form's session id at most 63 (else, and for
 * a null fileName, ERR_INVALID_PARAM, nothing sent). DownloadFileEx passes
 * `a` to the device in the command. The Cmd forms send the request under
 * the caller's session id (a generated one when empty) and return a null
 * handle (handle may be null). The closes end the data link; the device is
 * told nothing. A handle of another kind is left alone. */
DEVLINK_API int VEK_NetDevice_DownloadFile(const char* deviceId, const char* fileName, void** handle);
DEVLINK_API int VEK_NetDevice_DownloadFile2(const char* deviceId, const char* fileName, void** handle);
DEVLINK_API int VEK_NetDevice_DownloadFileEx(const char* deviceId, const char* fileName, int a,
                                             void** handle);
DEVLINK_API int VEK_NetDevice_DownloadFileCmd(const char* sessionId, const char* deviceId,
                                              const char* fileName, void** handle);
DEVLINK_API int VEK_NetDevice_CloseDownloadFile(void* handle);
DEVLINK_API int VEK_NetDevice_DownloadSnap(const char* deviceId, const char* fileName, void** handle);
DEVLINK_API int VEK_NetDevice_DownloadSnapCmd(const char* sessionId, const char* deviceId,
                                              const char* fileName, void** handle);
DEVLINK_API int VEK_NetDevice_CloseDownloadSnap(void* handle);
/* Firmware upgrade: one per device. UpgradeStart tells the device of the
 * file at `filePath` on this host (at most 128 characters, with a "/" or
 * "\\": else ERR_PARAM_TOO_LONG or ERR_INVALID_PARAM, nothing sent) and of
 * `version` (at most 32 characters, sent as given); the device opens an
 * upgrade link and the library sends it the file. The handle names the
 * upgrade in the frame callback, where its progress arrives as JSON texts
 * (frame code "stat", len counting the terminating zero, time stamp and
 * channel 0): "begin upgradefile", a "send data upgradefile" per chunk with
 * the bytes sent so far as "result", then "send EndOfFile success" or
 * "send EndOfFile failed", and the device's verdict "upgrade succ, now
 * reboot" (upgradestatus 3) or "upgrade failed" (4). The Cmd form sends the
 * request under the caller's session id (a generated one when empty) and
 * returns a null handle (handle may be null). UpgradeStop ends the upgrade
 * and waits for its sender; called from inside a status callback it does
 * not wait (the sender ends once the callback returns). */
DEVLINK_API int VEK_NetDevice_UpgradeStart(const char* deviceId, const char* filePath,
                                           const char* version, void** handle);
DEVLINK_API int VEK_NetDevice_UpgradeStartCmd(const char* sessionId, const char* deviceId,
                                              const char* filePath, const char* version,
                                              void** handle);
DEVLINK_API int VEK_NetDevice_UpgradeStop(void* handle);

/* Device control. PtzCtrl sends a pan/tilt/zoom command (channel, action,
 * speed and parameter passed on unchanged; no answer awaited) and returns 0.
 * Ctrl, GetColourParam, SetColourParam and TranConfig wait on the calling
 * thread for the device's answer: about 3 s (TranConfig about 9 s), then
 * ERR_NO_ANSWER. A wait for one device never delays calls for others; one
 * such request of a kind per device at a time. Unknown device id:
 * ERR_NOT_FOUND.
 * Ctrl: ERR_CTRL_FAILED when the device answers with failure; control code
 * 5 left unanswered counts as done (0).
 * Colour (channel from 1, so 1 to 33): values 1, 2 and 5 within 0 to 255,
 * 3 and 4 within -127 to 127, else ERR_INVALID_PARAM and nothing is sent;
 * ERR_DEVICE_REFUSED when the device answers with failure (outputs then
 * untouched; null outputs are skipped). */
DEVLINK_API int VEK_NetDevice_PtzCtrl(const char* deviceId, int channel, int action, int speed,
                                      int parameter);
DEVLINK_API int VEK_NetDevice_Ctrl(const char* deviceId, int code);
DEVLINK_API int VEK_NetDevice_GetColourParam(const char* deviceId, int channel, int* v1, int* v2,
                                             int* v3, int* v4, int* v5);
DEVLINK_API int VEK_NetDevice_SetColourParam(const char* deviceId, int channel, int v1, int v2,
                                             int v3, int v4, int v5);
/* Configuration transfer: the request's nConfigLen bytes (0 to 1,024; else,
 * or for a null request, ERR_INVALID_PARAM and nothing is sent) go to the
 * device unchanged. TranConfig waits and fills *answer with the device's
 * answer block (at most 2,048 bytes); a send error is returned at once.
 * TranConfigEx does the same with an answer of its own and reports the
 * outcome as event 34, a fragment without braces ("eventtype", "deviceid",
 * "ret", "retstr": the answer's text up to its first NUL, or "config
 * failed"), once per call. TranConfigExx only sends. */
DEVLINK_API int VEK_NetDevice_TranConfig(const char* deviceId, int type, st_device_config* request,
                                         st_device_config* answer);
DEVLINK_API int VEK_NetDevice_TranConfigEx(const char* deviceId, int type,
                                           st_device_config* request);
DEVLINK_API int VEK_NetDevice_TranConfigExx(const char* deviceId, int type,
                                            st_device_config* request);
/* Transparent serial data: `len` bytes for the device's serial port, sent
 * hex-encoded; the result of queueing them. A negative `len`, a null `data`
 * for a positive one, or more bytes than one packet holds (about 4,950):
 * ERR_INVALID_PARAM, nothing sent. What the device's serial port sends arrives as event 43
 * ("comdata_tran": the device's hex text), people-counter records as event
 * 19. */
DEVLINK_API int VEK_NetDevice_SendData2CommonPort_Transparent(const char* deviceId,
                                                              unsigned char* data, int len);

#ifdef __cplusplus
} /* extern "C" */

/* Does nothing; returns 0. */
DEVLINK_API int VEK_NetDevice_test();

namespace VEK_Device {
namespace sdk {
typedef ::st_work_param st_work_param;
typedef ::EventCallback EventCallback;
typedef ::FrameCallback FrameCallback;
}  // namespace sdk
namespace datastruct {
typedef ::st_device_config st_device_config;
}  // namespace datastruct
namespace enums {
typedef ::eNetEvent eNetEvent;
}  // namespace enums
}  // namespace VEK_Device
#endif

#endif /* DEVLINK_VEK_NETDEVICE_H */
