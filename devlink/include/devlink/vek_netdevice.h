#ifndef DEVLINK_VEK_NETDEVICE_H
#define DEVLINK_VEK_NETDEVICE_H
/**
 * @file vek_netdevice.h
 * @brief devlink's C interface.
 *
 * A host server initialises the library with VEK_NetDevice_Init(), receives
 * every device event as JSON through the event callback and every media
 * frame or file chunk through the frame callback, and steers devices with
 * the functions below. The events and their JSON members are listed in
 * docs/events.md.
 *
 * @par Results
 * Every function returns #VEK_OK (0) or an ERR_* code (devlink/vek_errors.h).
 * Every function but VEK_NetDevice_Init() and VEK_NetDevice_Uninit() returns
 * #ERR_NOT_INITED before a successful Init and after Uninit, and
 * #ERR_INTERNAL when the library failed inside (out of memory); no C++
 * exception leaves a function.
 *
 * @par Arguments
 * Channels are counted from 1 (the one exception is VEK_NetDevice_TalkStart(),
 * which passes its channel on unchanged). A device id is the identifier the
 * device sent at registration. Text arguments are NUL-terminated and copied
 * before the function returns. Arguments marked [out] are written by the
 * function; the opening functions' handle (`void** handle`) must not be null
 * except in the Cmd forms (#ERR_INVALID_PARAM otherwise).
 *
 * @par Handles
 * An opening function (OpenStream, Capture, Query, ReplayStart, TalkStart,
 * the downloads, UpgradeStart) returns an opaque handle that names the
 * session in the frame callback until its close or stop function, or
 * VEK_NetDevice_Uninit(). Handles are looked up, not followed: the close and
 * stop functions ignore one they do not know (closed already, or never
 * returned). The Cmd forms send the request under the caller's session id
 * (up to 63 characters: a longer one is cut, or refused with
 * #ERR_INVALID_PARAM by the downloads and the upgrade; a generated one when
 * empty or null) and return a null handle: the host then follows the
 * session by its id, which comes back in the session's events (its frames
 * carry a handle of the library's own that the host did not get). A
 * request is queued for the device's signalling connection: a 0 result says
 * that it was accepted, not that the device answered or was connected.
 *
 * @par Threads
 * Functions may be called from any thread, also concurrently, but never
 * concurrently with VEK_NetDevice_Init() or VEK_NetDevice_Uninit().
 * The callbacks run on the library's threads: the network threads (one per
 * processor the process may use, from 2 to 10, unless the settings file's
 * "Devlink.Event Loops" says otherwise; each serves many connections) for
 * everything devices send (registrations, reports, media frames, file
 * chunks); the liveness thread for event 25 of a device that fell silent;
 * the upgrade sender thread for an upgrade's progress texts; and the host's
 * own thread for event 34 inside VEK_NetDevice_TranConfigEx(). Several
 * callbacks run at once for different connections, so the callbacks must be
 * thread-safe. The library holds no lock of its own while it calls them.
 *
 * @par Inside a callback
 * A callback may call every function but VEK_NetDevice_Init() and
 * VEK_NetDevice_Uninit() (open and close sessions, send talk audio, stop an
 * upgrade, ...). While a callback runs, the network thread that called it
 * serves none of its other connections, so a callback should return
 * quickly: hand long work to a thread of the host's. In particular the
 * functions that wait for a device's answer (VEK_NetDevice_Ctrl(), the
 * colour functions, VEK_NetDevice_TranConfig() and
 * VEK_NetDevice_TranConfigEx()) belong on a host thread: called from a
 * callback they hold up that thread for up to 3 s (9 s), and an answer that
 * comes over a connection of that same thread cannot be read before the wait
 * ends in #ERR_NO_ANSWER.
 *
 * @par Lifetimes
 * The JSON text and the frame payload handed to a callback belong to the
 * library and are valid only until the callback returns: copy what is kept.
 * Once VEK_NetDevice_Uninit() has begun no further event or frame is
 * delivered (one whose delivery had begun may still finish), and once it
 * has returned no callback is running.
 */

#include "devlink/vek_errors.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/** Marks the functions the shared library exports. */
#define DEVLINK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief The event callback: one device event as JSON.
 *
 * Called on a library thread (see Threads above), concurrently for
 * different connections.
 * @param user the device's user value where one was set with
 *        VEK_NetDevice_SetUserData(), else st_work_param::llUserData.
 * @param json NUL-terminated JSON text (for event 34 a fragment without the
 *        braces); owned by the library, valid only during the call.
 * @param eventType the event number (#eNetEvent), also the text's
 *        "eventtype" member.
 */
typedef void (*EventCallback)(long long user, const char* json, int eventType);

/**
 * @brief The frame callback: one media frame, file chunk or status text of
 * a session.
 *
 * Called on a library thread: a session's frames arrive in order on the
 * thread of its media link (an upgrade's progress texts on its sender
 * thread).
 * @param handle the handle the opening call returned; for a Cmd-form
 *        session, the library's own handle of it, which the host did not
 *        get.
 * @param data the payload; owned by the library, valid only during the call.
 * @param len payload length in bytes.
 * @param timestamp the device's time stamp of the frame, 0 where none (for
 *        downloads: the file size the device announced).
 * @param frameCode what the payload is, four characters as #VEK_FRAME_CODE
 *        makes them: "00db", "00dc" (video), "00wb" (audio), "00dh", "00di"
 *        (replay stream description), "snap" (capture), "flst" / "lste"
 *        (search result / end), "0log" / "0dat" (file / snapshot download),
 *        "stat" (upgrade status).
 * @param channel channel counted from 1; 0 where the payload belongs to none.
 * @param user always st_work_param::llUserData.
 */
typedef void (*FrameCallback)(void* handle, unsigned char* data, int len, long long timestamp,
                              int frameCode, int channel, long long user);

/** @brief The initialisation record (48 bytes), passed by value to
 * VEK_NetDevice_Init(); the library keeps a copy. */
typedef struct st_work_param {
  char szMediaIp[20];     /**< NUL-terminated address devices are told to connect media links to
                               (the server itself listens on every local IPv4 address); empty
                               or "0.0.0.0": each device is told the local address its own
                               signalling connection reached, so it is one it can reach */
  int nMediaPort;         /**< listening port, also announced to devices; 0: no server */
  EventCallback fnEventCB; /**< event callback; may be null */
  FrameCallback fnFrameCB; /**< frame callback; may be null */
  long long llUserData;   /**< user value handed back with the callbacks */
} st_work_param;

/** @brief A configuration text (configuration transfer). */
typedef struct st_device_config {
  int nConfigLen;        /**< bytes of szConfig in use */
  char szConfig[2048];   /**< the text, not necessarily NUL-terminated */
} st_device_config;

/** @brief Event numbers: the event callback's third argument and the
 * "eventtype" member of its JSON. */
typedef enum eNetEvent {
  VEK_EVENT_DIRECT_STREAM_CLOSED = 7, /**< a direct stream was closed */
  VEK_EVENT_ALARM = 19,               /**< an alarm report, or people-counter serial data */
  VEK_EVENT_GPS = 22,                 /**< a position report */
  VEK_EVENT_LAN_SEARCH = 23,          /**< a device answered the LAN search */
  VEK_EVENT_CONNECTED = 24,           /**< a connection was accepted */
  VEK_EVENT_OFFLINE = 25,             /**< a device went offline */
  VEK_EVENT_REGISTER = 26,            /**< a device registered */
  VEK_EVENT_CONFIG_RESULT = 34,       /**< outcome of VEK_NetDevice_TranConfigEx() */
  VEK_EVENT_DEVICE_STATUS = 39,       /**< the answer to VEK_NetDevice_RequestDeviceInfo() */
  VEK_EVENT_PERIPHERAL_DATA = 43,     /**< peripheral and transparent serial data */
  VEK_EVENT_TALK_SIGNAL = 45,         /**< the device's talk signal */
  VEK_EVENT_MEDIA_OFFLINE = 48        /**< a media connection closed */
} eNetEvent;

/** Four characters as the little-endian int the frame callback carries:
 * VEK_FRAME_CODE('0','0','d','c') is "00dc". */
#define VEK_FRAME_CODE(a, b, c, d)                                                  \
  ((int)((unsigned)(unsigned char)(a) | ((unsigned)(unsigned char)(b) << 8) |     \
         ((unsigned)(unsigned char)(c) << 16) | ((unsigned)(unsigned char)(d) << 24)))

/**
 * @brief Starts the library: the log, the device registry, the task executor
 * and, when param.nMediaPort is not 0, the network threads and the server on
 * that port.
 *
 * Call from a host thread, never from inside a callback.
 * @param param the initialisation record; copied.
 * @retval VEK_OK started.
 * @retval ERR_INVALID_PARAM param.nMediaPort outside 0 to 65535; nothing
 *         is started.
 * @retval ERR_INIT_FAILED the managers could not be made (the port cannot
 *         be bound), or the library is initialised already (nothing
 *         changes then). After a failure call VEK_NetDevice_Uninit() to
 *         release what was made.
 * @retval ERR_LOG_FAILED the log directory cannot be made or written (by
 *         default "logs/" beside the executable; the environment variable
 *         VEK_LOG_DIR names another); a line on standard error names the
 *         directory and the errno. Nothing was started; a later call
 *         tries again.
 */
DEVLINK_API int VEK_NetDevice_Init(st_work_param param);
/**
 * @brief Stops the library: forgets the callbacks, closes every connection
 * and session, ends the library's threads and releases everything.
 *
 * Every handle is invalid afterwards; VEK_NetDevice_Init() may be called
 * again. Does nothing when the library was not initialised. Call from a host
 * thread, never from inside a callback.
 */
DEVLINK_API void VEK_NetDevice_Uninit(void);

/**
 * @brief Writes the library's own counters as one JSON object (a C string)
 * into `buffer`: connections open, accepted and closed; units and bytes
 * received and sent; bad streams; records held; sessions known and online;
 * tasks by business; the executor's queue depth; frames delivered and
 * dropped.
 *
 * The counters count from the library's load, across Init and Uninit; the
 * gauges (records, sessions, queue) are 0 while it is not initialised. May
 * be called from any thread, initialised or not, but not while
 * VEK_NetDevice_Init() or VEK_NetDevice_Uninit() runs.
 * @param[out] buffer receives the text and its terminating NUL.
 * @param size the bytes `buffer` holds; 4096 is enough.
 * @return #VEK_OK; #ERR_INVALID_PARAM when `buffer` is null or too small
 *         (nothing is written then); #ERR_INTERNAL when the text could not
 *         be made.
 */
DEVLINK_API int VEK_NetDevice_GetStats(char* buffer, int size);

/**
 * @brief Replaces the media address and port announced to devices in later
 * requests.
 * @param address NUL-terminated address text (null: empty). Empty or
 *        "0.0.0.0": each device is told the local address its signalling
 *        connection reached.
 * @param port the port, 1 to 65535.
 * @return #VEK_OK; #ERR_INVALID_PARAM for a port outside 1 to 65535
 *         (nothing changes).
 */
DEVLINK_API int VEK_NetDevice_SetMediaParam(const char* address, int port);
/**
 * @brief The media address and port announced to devices (those of the
 * record given to Init, or of the last VEK_NetDevice_SetMediaParam()).
 * @param[out] address at least 20 bytes: zeroed, then the address (at most
 *        19 characters); may be null.
 * @param[out] port the port; may be null.
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_GetMediaParam(char* address, int* port);

/**
 * @brief The session id of a handle's session.
 * @param handle a handle an opening function returned.
 * @param[out] text at least 65 bytes: the session id, NUL-terminated;
 *        untouched when the handle is unknown.
 * @return #VEK_OK, also for an unknown handle.
 */
DEVLINK_API int VEK_NetDevice_GetHandleParam(void* handle, char* text);
/**
 * @brief Replaces the session id of a handle's session and asks the device
 * again under the new id.
 * @param handle a handle an opening function returned.
 * @param text the new session id, 1 to 64 characters (other lengths are
 *        ignored).
 * @return #VEK_OK, also for an unknown handle.
 */
DEVLINK_API int VEK_NetDevice_SetHandleParam(void* handle, const char* text);

/**
 * @brief Sets the user value a device's events carry as the event callback's
 * first argument; cleared when the device goes offline.
 * @param deviceId the device (an unknown one is ignored).
 * @param user the value; 0 hands st_work_param::llUserData again.
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_SetUserData(const char* deviceId, long long user);

/**
 * @brief Keeps a login record: the address, port and user are kept (nothing
 * reads them); the password is neither kept nor logged.
 * @param address address text; may be null.
 * @param port port, 1 to 65535.
 * @param user user name; may be null.
 * @param password not used.
 * @param reserved not used.
 * @return #VEK_OK; #ERR_INVALID_PARAM for a port outside 1 to 65535
 *         (nothing is kept).
 */
DEVLINK_API int VEK_NetDevice_Login(const char* address, int port, const char* user,
                                    const char* password, int reserved);
/**
 * @brief Clears the login record's flag.
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_Logout(void);

/**
 * @brief Turns alarm reports (event 19) on or off.
 * @param deviceId one device (an unknown one is ignored); null or empty:
 *        every device, also those that register later.
 * @param on true to report.
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_GetAlarm(const char* deviceId, bool on);
/**
 * @brief Turns position reports (event 22) on or off.
 * @param deviceId one device (an unknown one is ignored); null or empty:
 *        every device, also those that register later.
 * @param on true to report.
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_GetGPS(const char* deviceId, bool on);

/**
 * @brief The device's input/output values from its last status word; all 0
 * before the first. Null outputs are skipped.
 * @param deviceId the device.
 * @param[out] inStatus input status, a bit per input.
 * @param[out] inCount number of inputs.
 * @param[out] outStatus output status, a bit per output.
 * @param[out] outCount number of outputs.
 * @retval VEK_OK written.
 * @retval ERR_NOT_FOUND unknown or null device id.
 */
DEVLINK_API int VEK_NetDevice_GetIoStatus(const char* deviceId, unsigned int* inStatus,
                                          int* inCount, unsigned int* outStatus, int* outCount);
/**
 * @brief Asks the device for a status snapshot; the answer arrives as
 * event 39.
 * @param deviceId the device.
 * @return the result of queueing the request: #VEK_OK, #ERR_NOT_FOUND when
 *         the device is unknown or has no signalling connection, or a send
 *         error.
 */
DEVLINK_API int VEK_NetDevice_RequestDeviceInfo(const char* deviceId);

/**
 * @brief Asks the device for live video of a channel.
 *
 * The handle names the stream in the frame callback ("00db", "00dc",
 * "00wb", "00dh" frames with the device's time stamp and the channel) until
 * VEK_NetDevice_CloseStream(). Opening a channel and stream type again
 * returns the same handle and asks the device again. An unknown device id
 * gets a session (and the handle) all the same.
 * @param deviceId the device.
 * @param channel channel, from 1.
 * @param streamType 0 (main), 1 (sub) or 2 (main with the device's audio link).
 * @param[out] handle the stream's handle.
 * @retval VEK_OK the request was queued.
 * @retval ERR_INVALID_PARAM streamType above 2, a null deviceId or handle;
 *         nothing is sent.
 */
DEVLINK_API int VEK_NetDevice_OpenStream(const char* deviceId, int channel, unsigned int streamType,
                                         void** handle);
/**
 * @brief VEK_NetDevice_OpenStream() under the caller's session id.
 * @param sessionId the session id (a generated one when empty or null).
 * @param deviceId the device.
 * @param channel channel, from 1.
 * @param streamType the stream type, passed on unchecked.
 * @param[out] handle set to null; may be null.
 * @retval VEK_OK the request was queued.
 * @retval ERR_INVALID_PARAM a null deviceId.
 */
DEVLINK_API int VEK_NetDevice_OpenStreamCmd(const char* sessionId, const char* deviceId, int channel,
                                            int streamType, void** handle);
/**
 * @brief Ends a live video: tells the device, closes the media link and
 * forgets the handle.
 *
 * After it returns at most one more frame of the handle reaches the frame
 * callback: one whose delivery had already begun on the stream's thread
 * (none when called from inside the frame callback, which may do so).
 * @param handle the stream's handle (an unknown one is ignored).
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_CloseStream(void* handle);
/**
 * @brief Sends a pan/tilt/zoom command over a stream's media link (nothing
 * before the device has connected it).
 * @param handle the stream's handle.
 * @param command PTZ command, passed on.
 * @param speed speed, passed on.
 * @param parameter parameter, passed on.
 * @retval VEK_OK sent, or no media link yet.
 * @retval ERR_NOT_FOUND unknown handle.
 */
DEVLINK_API int VEK_NetDevice_PtzCtrlOnStream(void* handle, int command, int speed, int parameter);

/**
 * @brief Asks the device for a picture of a channel, which it sends in
 * pieces, each a "snap" frame of the handle (time stamp: the device's
 * capture value, channel from 1), until VEK_NetDevice_CloseCapture(). One
 * capture per device at a time.
 * @param deviceId the device.
 * @param channel channel, from 1.
 * @param[out] handle the capture's handle.
 * @return #VEK_OK when the request was queued, else an ERR_* code
 *         (#ERR_INVALID_PARAM for a null deviceId or handle).
 */
DEVLINK_API int VEK_NetDevice_Capture(const char* deviceId, int channel, void** handle);
/**
 * @brief VEK_NetDevice_Capture() under the caller's session id.
 * @param sessionId the session id (a generated one when empty or null).
 * @param deviceId the device.
 * @param channel channel, from 1.
 * @param[out] handle set to null; may be null.
 * @return #VEK_OK when the request was queued, else an ERR_* code.
 */
DEVLINK_API int VEK_NetDevice_CaptureCmd(const char* sessionId, const char* deviceId, int channel,
                                         void** handle);
/**
 * @brief Ends a capture and closes its link; forgets the handle.
 * @param handle the capture's handle (an unknown one is ignored).
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_CloseCapture(void* handle);

/**
 * @brief Asks the device for its recordings of a channel in a time range.
 *
 * Each result arrives as a "flst" frame of the handle whose data is a JSON
 * text (event 31: "filename", "beginTime", "filesize", "timelen",
 * "channel", "type"); the end of the results as a "lste" frame (event 37,
 * "num" results). One search per device: a second Query returns the same
 * handle and asks again.
 * @param deviceId the device.
 * @param fileType recording type, passed on (7 asks for type 3).
 * @param beginTime device time "YYMMDD HHMMSS", at most 23 characters.
 * @param endTime device time "YYMMDD HHMMSS", at most 23 characters.
 * @param channel channel, from 1.
 * @param[out] handle the search's handle.
 * @return #VEK_OK when the request was queued, else an ERR_* code
 *         (#ERR_INVALID_PARAM for a null deviceId or handle).
 */
DEVLINK_API int VEK_NetDevice_Query(const char* deviceId, int fileType, const char* beginTime,
                                    const char* endTime, int channel, void** handle);
/**
 * @brief VEK_NetDevice_Query() under the caller's session id.
 * @param sessionId the session id (a generated one when empty or null).
 * @param deviceId the device.
 * @param fileType recording type, passed on.
 * @param beginTime device time "YYMMDD HHMMSS".
 * @param endTime device time "YYMMDD HHMMSS".
 * @param channel channel, from 1.
 * @param[out] handle set to null; may be null.
 * @return #VEK_OK when the request was queued, else an ERR_* code.
 */
DEVLINK_API int VEK_NetDevice_QueryCmd(const char* sessionId, const char* deviceId, int fileType,
                                       const char* beginTime, const char* endTime, int channel,
                                       void** handle);
/**
 * @brief Ends a search and closes its link; the device is told nothing.
 * @param handle the search's handle (an unknown one is ignored).
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_CloseQuery(void* handle);

/**
 * @brief Asks the device to replay a recorded file.
 *
 * Each start is a replay of its own; several of one file may run at once.
 * The handle names the replay in the frame callback: first the stream
 * description ("00di", channel 0), then the frames ("00db", "00dc", "00wb")
 * with the device's time stamp and the channel, until the device ends the
 * link or VEK_NetDevice_ReplayStop() closes it.
 * @param deviceId the device.
 * @param channel channel, from 1.
 * @param fileName the file as a search result names it, at most 127 characters.
 * @param a the device's first replay parameter, passed on.
 * @param b the device's second replay parameter, sent multiplied by 1000.
 * @param[out] handle the replay's handle.
 * @return #VEK_OK when the request was queued, else an ERR_* code
 *         (#ERR_INVALID_PARAM for a null deviceId or handle).
 */
DEVLINK_API int VEK_NetDevice_ReplayStart(const char* deviceId, int channel, const char* fileName,
                                          int a, int b, void** handle);
/**
 * @brief VEK_NetDevice_ReplayStart() under the caller's session id, with
 * the third replay parameter.
 * @param sessionId the session id (a generated one when empty or null).
 * @param deviceId the device.
 * @param channel channel, from 1.
 * @param fileName the file, at most 127 characters.
 * @param a first replay parameter, passed on.
 * @param b second replay parameter, sent multiplied by 1000.
 * @param c third replay parameter, sent multiplied by 1000 (the plain form
 *        sends 0).
 * @param[out] handle set to null; may be null.
 * @return #VEK_OK when the request was queued, else an ERR_* code.
 */
DEVLINK_API int VEK_NetDevice_ReplayStartCmd(const char* sessionId, const char* deviceId,
                                             int channel, const char* fileName, int a, int b,
                                             int c, void** handle);
/**
 * @brief Ends a replay: tells the device, closes the link and forgets the
 * handle. A handle of another kind is left alone.
 * @param handle the replay's handle (an unknown one is ignored).
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_ReplayStop(void* handle);

/**
 * @brief Asks the device to open its audio link for two-way talk; one talk
 * per device.
 *
 * The handle names the talk in the frame callback, where the device's audio
 * arrives ("00wb" frames), until VEK_NetDevice_TalkStop(). Starting again
 * returns the same handle and asks the device again.
 * @param deviceId the device.
 * @param channel passed on unchanged (not counted from 1 here) and not used.
 * @param[out] handle the talk's handle.
 * @return #VEK_OK when the request was queued, else an ERR_* code
 *         (#ERR_INVALID_PARAM for a null deviceId or handle).
 */
DEVLINK_API int VEK_NetDevice_TalkStart(const char* deviceId, int channel, void** handle);
/**
 * @brief VEK_NetDevice_TalkStart() under the caller's session id.
 * @param sessionId the session id (a generated one when empty or null).
 * @param deviceId the device.
 * @param channel channel, from 1.
 * @param[out] handle set to null; may be null.
 * @return #VEK_OK when the request was queued, else an ERR_* code.
 */
DEVLINK_API int VEK_NetDevice_TalkStartCmd(const char* sessionId, const char* deviceId, int channel,
                                           void** handle);
/**
 * @brief Sends host audio as one packet on a handle's audio link (a talk's,
 * or the one a device opened for a live video of stream type 2).
 * @param handle the talk's or the stream's handle.
 * @param a not used.
 * @param data the audio bytes; read only during the call.
 * @param len bytes, 0 to 384.
 * @retval VEK_OK sent; also when the device has not connected the link yet,
 *         or for an unknown handle (nothing is sent then).
 * @retval ERR_INVALID_PARAM len negative or above 384; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_TalkSend(void* handle, int a, unsigned char* data, int len);
/**
 * @brief Ends a talk: tells the device and closes the audio link. Any other
 * business's handle is left alone.
 * @param handle the talk's handle (an unknown one is ignored).
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_TalkStop(void* handle);

/**
 * @brief Asks the device for a file, which it sends over a data link in
 * pieces, each a "0log" frame of the handle (channel 0, the data as it came,
 * as time stamp the file size the device announced for its last download
 * link, so the host knows the file complete once the pieces add up to it).
 *
 * The library neither joins nor counts the pieces. One download per file
 * name at a time.
 * @param deviceId a device the library knows.
 * @param fileName the file, at most 127 characters.
 * @param[out] handle the download's handle.
 * @retval VEK_OK the request was queued.
 * @retval ERR_NOT_FOUND unknown device id.
 * @retval ERR_INVALID_PARAM a null or too long fileName, a null deviceId or
 *         handle; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_DownloadFile(const char* deviceId, const char* fileName, void** handle);
/**
 * @brief VEK_NetDevice_DownloadFile() that makes the device id known when
 * it is not (the command reaches a device registered by then).
 * @param deviceId the device.
 * @param fileName the file, at most 127 characters.
 * @param[out] handle the download's handle.
 * @retval VEK_OK the request was queued.
 * @retval ERR_INVALID_PARAM a null or too long fileName, a null deviceId or
 *         handle; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_DownloadFile2(const char* deviceId, const char* fileName, void** handle);
/**
 * @brief VEK_NetDevice_DownloadFile() with a parameter for the device.
 * @param deviceId a device the library knows.
 * @param fileName the file, at most 127 characters.
 * @param a passed to the device in the command.
 * @param[out] handle the download's handle.
 * @retval VEK_OK the request was queued.
 * @retval ERR_NOT_FOUND unknown device id.
 * @retval ERR_INVALID_PARAM a null or too long fileName, a null deviceId or
 *         handle; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_DownloadFileEx(const char* deviceId, const char* fileName, int a,
                                             void** handle);
/**
 * @brief VEK_NetDevice_DownloadFile() under the caller's session id.
 * @param sessionId the session id, at most 63 characters (a generated one
 *        when empty or null).
 * @param deviceId a device the library knows.
 * @param fileName the file, at most 127 characters.
 * @param[out] handle set to null; may be null.
 * @retval VEK_OK the request was queued.
 * @retval ERR_NOT_FOUND unknown device id.
 * @retval ERR_INVALID_PARAM a too long sessionId or fileName, a null
 *         fileName or deviceId; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_DownloadFileCmd(const char* sessionId, const char* deviceId,
                                              const char* fileName, void** handle);
/**
 * @brief Ends a file download and its data link; the device is told
 * nothing. A handle of another kind is left alone.
 * @param handle the download's handle.
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_CloseDownloadFile(void* handle);
/**
 * @brief Asks the device for a stored picture, sent like a file download
 * but in "0dat" frames. One snapshot download per device at a time; while
 * it is open every download link of the device is its.
 * @param deviceId a device the library knows.
 * @param fileName the stored picture, at most 127 characters.
 * @param[out] handle the download's handle.
 * @retval VEK_OK the request was queued.
 * @retval ERR_NOT_FOUND unknown device id.
 * @retval ERR_INVALID_PARAM a null or too long fileName, a null deviceId or
 *         handle; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_DownloadSnap(const char* deviceId, const char* fileName, void** handle);
/**
 * @brief VEK_NetDevice_DownloadSnap() under the caller's session id.
 * @param sessionId the session id, at most 63 characters (a generated one
 *        when empty or null).
 * @param deviceId a device the library knows.
 * @param fileName the stored picture, at most 127 characters.
 * @param[out] handle set to null; may be null.
 * @retval VEK_OK the request was queued.
 * @retval ERR_NOT_FOUND unknown device id.
 * @retval ERR_INVALID_PARAM a too long sessionId or fileName, a null
 *         fileName or deviceId; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_DownloadSnapCmd(const char* sessionId, const char* deviceId,
                                              const char* fileName, void** handle);
/**
 * @brief Ends a snapshot download and its data link; the device is told
 * nothing. A handle of another kind is left alone.
 * @param handle the download's handle.
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_CloseDownloadSnap(void* handle);

/**
 * @brief Starts a firmware upgrade of the device: tells it of a file on
 * this host, which the library then sends over the upgrade link the device
 * opens. One upgrade per device.
 *
 * The handle names the upgrade in the frame callback, where its progress
 * arrives as JSON texts (frame code "stat", len counting the terminating
 * zero, time stamp and channel 0, on the upgrade's sender thread or a
 * network thread): "begin upgradefile", a "send data upgradefile" per chunk
 * with the bytes sent so far as "result", then "send EndOfFile success" or
 * "send EndOfFile failed", and the device's verdict "upgrade succ, now
 * reboot" (upgradestatus 3) or "upgrade failed" (4).
 * @param deviceId the device.
 * @param filePath the firmware file, at most 128 characters, with a slash or a backslash.
 * @param version at most 32 characters, sent as given (null: empty).
 * @param[out] handle the upgrade's handle.
 * @retval VEK_OK the request was queued.
 * @retval ERR_PARAM_TOO_LONG filePath or version too long; nothing sent.
 * @retval ERR_INVALID_PARAM filePath without a slash or backslash, a null
 *         deviceId, filePath or handle; nothing sent.
 */
DEVLINK_API int VEK_NetDevice_UpgradeStart(const char* deviceId, const char* filePath,
                                           const char* version, void** handle);
/**
 * @brief VEK_NetDevice_UpgradeStart() under the caller's session id.
 * @param sessionId the session id, at most 63 characters (else
 *        #ERR_INVALID_PARAM; a generated one when empty or null).
 * @param deviceId the device.
 * @param filePath the firmware file, at most 128 characters, with a slash or a backslash.
 * @param version at most 32 characters.
 * @param[out] handle set to null; may be null.
 * @return as VEK_NetDevice_UpgradeStart().
 */
DEVLINK_API int VEK_NetDevice_UpgradeStartCmd(const char* sessionId, const char* deviceId,
                                              const char* filePath, const char* version,
                                              void** handle);
/**
 * @brief Ends an upgrade and waits for its sender thread; called from
 * inside a status callback it does not wait (the sender ends once the
 * callback returns).
 * @param handle the upgrade's handle (an unknown one is ignored).
 * @return #VEK_OK.
 */
DEVLINK_API int VEK_NetDevice_UpgradeStop(void* handle);

/**
 * @brief Sends a pan/tilt/zoom command over the signalling connection; no
 * answer is awaited.
 * @param deviceId the device.
 * @param channel passed on unchanged (not converted).
 * @param action PTZ action, passed on.
 * @param speed speed, passed on.
 * @param parameter parameter, passed on.
 * @retval VEK_OK queued.
 * @retval ERR_NOT_FOUND unknown device id.
 */
DEVLINK_API int VEK_NetDevice_PtzCtrl(const char* deviceId, int channel, int action, int speed,
                                      int parameter);
/**
 * @brief Sends a control command and waits on the calling thread for the
 * answer, about 3 s. One such request per device at a time; a wait for one
 * device never delays calls for others. Call from a host thread (see Inside
 * a callback).
 * @param deviceId the device.
 * @param code the control code; code 5 left unanswered counts as done.
 * @retval VEK_OK the device carried it out.
 * @retval ERR_CTRL_FAILED the device answered with failure.
 * @retval ERR_NO_ANSWER no answer in time.
 * @retval ERR_NOT_FOUND unknown device id.
 */
DEVLINK_API int VEK_NetDevice_Ctrl(const char* deviceId, int code);
/**
 * @brief Asks the device for a channel's colour values and waits on the
 * calling thread for the answer, about 3 s. Call from a host thread.
 * @param deviceId the device.
 * @param channel channel, from 1 (1 to 33).
 * @param[out] v1 first value (0 to 255); may be null.
 * @param[out] v2 second value (0 to 255); may be null.
 * @param[out] v3 third value (-127 to 127); may be null.
 * @param[out] v4 fourth value (-127 to 127); may be null.
 * @param[out] v5 fifth value (0 to 255); may be null.
 * @retval VEK_OK written.
 * @retval ERR_DEVICE_REFUSED the device answered with failure; outputs untouched.
 * @retval ERR_NO_ANSWER no answer in time; outputs untouched.
 * @retval ERR_INVALID_PARAM channel out of range; nothing sent.
 * @retval ERR_NOT_FOUND unknown device id.
 */
DEVLINK_API int VEK_NetDevice_GetColourParam(const char* deviceId, int channel, int* v1, int* v2,
                                             int* v3, int* v4, int* v5);
/**
 * @brief Sets a channel's colour values and waits on the calling thread for
 * the answer, about 3 s. Call from a host thread.
 * @param deviceId the device.
 * @param channel channel, from 1 (1 to 33).
 * @param v1 first value, 0 to 255.
 * @param v2 second value, 0 to 255.
 * @param v3 third value, -127 to 127.
 * @param v4 fourth value, -127 to 127.
 * @param v5 fifth value, 0 to 255.
 * @retval VEK_OK the device took them.
 * @retval ERR_DEVICE_REFUSED the device answered with failure.
 * @retval ERR_NO_ANSWER no answer in time.
 * @retval ERR_INVALID_PARAM a value or the channel out of range; nothing sent.
 * @retval ERR_NOT_FOUND unknown device id.
 */
DEVLINK_API int VEK_NetDevice_SetColourParam(const char* deviceId, int channel, int v1, int v2,
                                             int v3, int v4, int v5);
/**
 * @brief Sends a configuration text to the device unchanged and waits on
 * the calling thread for its answer, about 9 s. Call from a host thread.
 * @param deviceId the device.
 * @param type configuration type, passed on.
 * @param request the text: nConfigLen bytes, 0 to 1,024; read only during
 *        the call.
 * @param[out] answer the device's answer block (at most 2,048 bytes).
 * @retval VEK_OK answered.
 * @retval ERR_INVALID_PARAM a null request or a length out of range;
 *         nothing sent.
 * @retval ERR_NO_ANSWER no answer in time.
 * @retval ERR_NOT_FOUND unknown device id.
 * @retval ERR_SEND_QUEUE_FULL the request could not be sent (so the other
 *         send errors); returned at once.
 */
DEVLINK_API int VEK_NetDevice_TranConfig(const char* deviceId, int type, st_device_config* request,
                                         st_device_config* answer);
/**
 * @brief VEK_NetDevice_TranConfig() with an answer of its own, reported as
 * event 34 once per call, on the calling thread, before the function
 * returns: a fragment without braces ("eventtype", "deviceid", "ret",
 * "retstr": the answer's text up to its first NUL, or "config failed").
 * Call from a host thread.
 * @param deviceId the device.
 * @param type configuration type, passed on.
 * @param request the text: nConfigLen bytes, 0 to 1,024.
 * @return as VEK_NetDevice_TranConfig().
 */
DEVLINK_API int VEK_NetDevice_TranConfigEx(const char* deviceId, int type,
                                           st_device_config* request);
/**
 * @brief Sends a configuration text to the device without waiting.
 * @param deviceId the device.
 * @param type configuration type, passed on.
 * @param request the text: nConfigLen bytes, 0 to 1,024.
 * @retval VEK_OK queued.
 * @retval ERR_INVALID_PARAM a null request or a length out of range;
 *         nothing sent.
 * @retval ERR_NOT_FOUND unknown device id.
 */
DEVLINK_API int VEK_NetDevice_TranConfigExx(const char* deviceId, int type,
                                            st_device_config* request);
/**
 * @brief Sends bytes to the device's serial port, hex-encoded. What the
 * device's serial port sends arrives as event 43 ("comdata_tran": the
 * device's hex text), people-counter records as event 19.
 * @param deviceId the device.
 * @param data the bytes; read only during the call.
 * @param len bytes, 0 to about 4,950 (what one packet holds).
 * @retval VEK_OK queued.
 * @retval ERR_INVALID_PARAM len negative or too large, or data null for a
 *         positive len; nothing sent.
 * @retval ERR_NOT_FOUND unknown device id or no connection.
 */
DEVLINK_API int VEK_NetDevice_SendData2CommonPort_Transparent(const char* deviceId,
                                                              unsigned char* data, int len);

/**
 * @brief Sets where LAN searches and direct PTZ datagrams go from and to.
 *
 * Process-wide; may be called before VEK_NetDevice_Init and is kept across
 * Init and Uninit. Until it is called the broadcast address is
 * 192.168.1.255 and the local port 7777.
 *
 * @param[in] broadcast_address Dotted IPv4 text the search packet is sent to.
 * @param[in] local_port UDP port searches and direct PTZ datagrams are sent
 *            from and answers are received on, 0 to 65535 (0: any free port).
 * @return 0; ERR_INVALID_PARAM for a null or non-dotted-IPv4 address or a
 *         port outside 0..65535 (nothing changed).
 */
DEVLINK_API int VEK_NetDevice_SetSearchParam(const char* broadcast_address, int local_port);

/**
 * @brief Starts a LAN search for devices.
 *
 * Sends one C720 packet to the broadcast address (VEK_NetDevice_SetSearchParam)
 * at @p port, then reports each device's answer as event 23 ("deviceid",
 * "deviceip": the address the answer came from, "configurl", "channelnum",
 * "version") on the library's search thread, until
 * VEK_NetDevice_StopSearch. Nothing is resent.
 *
 * @param[in] port UDP port the devices listen on, 1 to 65535.
 * @return 0; ERR_INVALID_PARAM for a port outside 1 to 65535 (nothing is
 *         sent); ERR_SEND_FAILED when the local port cannot be bound (another
 *         program, a search still running, a direct PTZ in progress), with
 *         nothing left running; ERR_NOT_INITED.
 */
DEVLINK_API int VEK_NetDevice_Search(int port);

/**
 * @brief Ends the running LAN search; does nothing without one.
 *
 * Waits for the search thread. Called from inside the event 23 callback it
 * only ends the search (no more events); the next Search, StopSearch or
 * Uninit releases it. Uninit stops a running search as this does.
 *
 * @return 0; ERR_NOT_INITED.
 */
DEVLINK_API int VEK_NetDevice_StopSearch(void);

/**
 * @brief Opens a live stream on a link the library makes to a device.
 *
 * Connects to @p address : @p port, waits up to 5 s for the link, then asks
 * for the stream on it (C508, or C551 for stream type 2). The frames reach
 * the frame callback with the handle, the device's time stamp ("00dh": 0)
 * and the channel counted from 0 (the host's channel minus 1). While frames
 * arrive the library sends the device a heartbeat about every 10 s. Opening
 * the same address, channel and stream type while its link is up returns
 * the same handle and asks the device nothing.
 *
 * @param[in] address The device's address text, at most 19 characters.
 * @param[in] port The device's TCP port, 1 to 65535.
 * @param[in] channel Channel from 1.
 * @param[in] streamType 0 or 1 (main or sub stream, C508), 2 or above (C551).
 * @param[out] handle The stream's handle (unwritten on failure).
 * @return 0; ERR_INVALID_PARAM for a null or too long address or a port out
 *         of range; ERR_NO_ANSWER when the link is not up in time (the link
 *         is closed); ERR_NOT_INITED.
 */
DEVLINK_API int VEK_NetDevice_DirectOpenStream(const char* address, int port, int channel,
                                               int streamType, void** handle);

/**
 * @brief Stops a direct stream: closes its link and reports event 7.
 *
 * Event 7 ({"ret":0,"req_type":7,"deviceid":address,"channel":from 0,
 * "desc":"close direct real video"}) goes to the event callback with the
 * record's llUserData. Only this stream's link stops; other direct streams
 * go on. The handle is forgotten: a second stop, or a handle that is no
 * direct stream, does nothing. Not from inside this stream's frame callback.
 *
 * @param[in] handle A handle of VEK_NetDevice_DirectOpenStream.
 * @return 0; ERR_NOT_INITED.
 */
DEVLINK_API int VEK_NetDevice_DirectStopStream(void* handle);

/**
 * @brief Sends one pan/tilt/zoom datagram (C1111) to a device by address.
 *
 * Sent from the local port of VEK_NetDevice_SetSearchParam; no answer is
 * awaited. A failed send is written to the standard error stream.
 *
 * @param[in] address The device's dotted IPv4 address.
 * @param[in] port The device's UDP port, 1 to 65535.
 * @param[in] channel Channel from 1.
 * @param[in] action PTZ command (as VEK_NetDevice_PtzCtrl's).
 * @param[in] speed Speed, passed on.
 * @param[in] parameter Parameter, passed on.
 * @return 0; ERR_INVALID_PARAM for an address that is not dotted IPv4 or a
 *         port out of range; ERR_SEND_FAILED when the local port cannot be
 *         bound (for example by a running search); ERR_NOT_INITED.
 */
DEVLINK_API int VEK_NetDevice_DirectPtzCtrl(const char* address, int port, int channel, int action,
                                            int speed, int parameter);

#ifdef __cplusplus
} /* extern "C" */

/** Does nothing; returns 0. */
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
