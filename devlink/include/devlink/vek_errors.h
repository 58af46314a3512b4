#ifndef DEVLINK_VEK_ERRORS_H
#define DEVLINK_VEK_ERRORS_H
/**
 * @file vek_errors.h
 * @brief Result codes of devlink.
 *
 * Every VEK_NetDevice_* function returns #VEK_OK (0) or one of these codes;
 * the library's internal operations return the same codes. The codes are
 * 32-bit values above 0x7FFFFFFF, so as an int they are negative. Plain C.
 */

/** Success. */
#define VEK_OK 0
/** Creating the managers failed (for example the port cannot be bound), or
 * the library is initialised already. */
#define ERR_INIT_FAILED ((int)0xE000010A)
/** VEK_NetDevice_Init() cannot open its log: the log directory cannot be made
 * or written (VEK_LOG_DIR, or "logs/" beside the executable). */
#define ERR_LOG_FAILED ((int)0xE000010B)
/** No device with that id, no session for that handle, or no connection to send on. */
#define ERR_NOT_FOUND ((int)0xE0000501)
/** More than 4,194,304 bytes already wait in a connection's send queue. */
#define ERR_SEND_QUEUE_FULL ((int)0xE0000502)
/** A connection event number the dispatcher does not know (internal). */
#define ERR_UNKNOWN_EVENT ((int)0xE0000503)
/** Three attempts to queue a packet failed. */
#define ERR_SEND_FAILED ((int)0xE0000504)
/** The bytes of a connection cannot be cut into a unit; the connection is
 * closed (internal). */
#define ERR_BAD_STREAM ((int)0xE0000505)
/** Not enough bytes buffered for a whole unit yet, or no queued audio frame
 * (internal). */
#define ERR_NEED_MORE ((int)0xE0000506)
/** The library is not initialised. */
#define ERR_NOT_INITED ((int)0xE0000701)
/** An argument is out of its allowed range, or a needed pointer is null. */
#define ERR_INVALID_PARAM ((int)0xE0000702)
/** The device did not answer within 30 waits of 100 ms (90 for a
 * configuration transfer). */
#define ERR_NO_ANSWER ((int)0xE0000703)
/** A text argument is longer than its field. */
#define ERR_PARAM_TOO_LONG ((int)0xE0000704)
/** The device answered a control command with failure. */
#define ERR_CTRL_FAILED ((int)0xE0000705)
/** The device answered a colour query or setting with failure. */
#define ERR_DEVICE_REFUSED ((int)0xE0000706)
/** The call failed inside the library (out of memory, a thread or lock
 * error); it was abandoned. */
#define ERR_INTERNAL ((int)0xE00007FF)

#endif
