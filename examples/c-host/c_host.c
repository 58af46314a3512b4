/* c-host: a minimal devlink host in plain C99, to copy as a start.
 *
 *   c-host PORT DIR
 *
 * Listens for devices on PORT, subscribes every device's positions and
 * alarms, prints each event as one line ("event N user U JSON"), asks every
 * device that registers for live video of channel 1 and writes each stream's
 * H.264 payloads, in arrival order, to a file of its own in DIR
 * (DIR/stream-1.h264, stream-2.h264, ... in the order the streams were
 * opened). Ctrl-C (SIGINT) or SIGTERM stops it: the streams are closed, the
 * library is shut down, the files are closed and a summary line per stream
 * is printed.
 *
 * Threads: the library calls on_event and on_frame on its own threads, for
 * many devices at once. They do as little as they can: on_event prints and,
 * for a registration, passes the device id to the main thread through a
 * pipe; on_frame appends to the stream's file. Every VEK_NetDevice_* call
 * is made on the main thread.
 *
 * Build: see the Makefile beside this file (pkg-config devlink). */

#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <devlink/vek_netdevice.h>

enum {
  MAX_STREAMS = 256,
  MAX_ID = 64, /* bytes of a device id we handle, with its NUL */
  VIDEO_CHANNEL = 1,
  STREAM_TYPE = 0 /* main stream */
};

/* One live video: its handle, the device and the file its frames go to. */
struct stream {
  void* handle;
  char device[MAX_ID];
  char path[4096];
  FILE* file;
  unsigned long long frames;
  unsigned long long bytes;
  bool write_failed;
};

/* The stream table. The main thread adds entries; on_frame reads them. The
 * lock is held by the main thread from before VEK_NetDevice_OpenStream until
 * the new entry is in place: a device may start sending before the call has
 * returned, and its first frames then wait here instead of being lost. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct stream g_streams[MAX_STREAMS];
static int g_stream_count;

/* Registrations, from on_event to the main thread: one device id a line. */
static int g_pipe[2] = {-1, -1};
/* Set by the signal handler; the main loop polls it. */
static volatile sig_atomic_t g_stop;

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

/* The value of "deviceid" in an event's JSON, copied to `out`. False when
 * there is none, it is too long, or it holds JSON escapes (it would then
 * need decoding before it could be passed back to the library). */
static bool device_id_of(const char* json, char* out, size_t size) {
  static const char key[] = "\"deviceid\":\"";
  const char* p = strstr(json, key);
  size_t n = 0;
  if (p == NULL) return false;
  p += sizeof key - 1;
  while (p[n] != '"') {
    if (p[n] == '\0' || p[n] == '\\' || n + 1 >= size) return false;
    ++n;
  }
  memcpy(out, p, n);
  out[n] = '\0';
  return true;
}

/* Library thread. `json` is valid only during the call. */
static void on_event(long long user, const char* json, int event_type) {
  /* One printf call per line: stdio locks the stream, lines do not mix. */
  printf("event %d user %lld %s\n", event_type, user, json);
  if (event_type == VEK_EVENT_REGISTER) {
    char line[MAX_ID + 1];
    if (device_id_of(json, line, MAX_ID)) {
      const size_t n = strlen(line);
      line[n] = '\n';
      /* Shorter than PIPE_BUF, so the line goes in whole or not at all. */
      if (write(g_pipe[1], line, n + 1) != (ssize_t)(n + 1)) {
        fprintf(stderr, "c-host: registration of %.*s dropped\n", (int)n, line);
      }
    }
  }
}

/* Library thread. `data` is valid only during the call, so it is written
 * out before returning. Key frames come as "00db", the others as "00dc";
 * both belong to the video. */
static void on_frame(void* handle, unsigned char* data, int len, long long timestamp,
                     int frame_code, int channel, long long user) {
  (void)timestamp;
  (void)channel;
  (void)user;
  if (len <= 0) return;
  if (frame_code != VEK_FRAME_CODE('0', '0', 'd', 'c') &&
      frame_code != VEK_FRAME_CODE('0', '0', 'd', 'b'))
    return;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_stream_count; ++i) {
    struct stream* s = &g_streams[i];
    if (s->handle != handle || s->file == NULL) continue;
    if (fwrite(data, 1, (size_t)len, s->file) == (size_t)len) {
      ++s->frames;
      s->bytes += (unsigned long long)len;
    } else {
      s->write_failed = true;
    }
    break;
  }
  pthread_mutex_unlock(&g_lock);
}

/* Main thread: opens live video of a device that registered. */
static void open_video(const char* dir, const char* device) {
  void* handle = NULL;
  int ret;
  pthread_mutex_lock(&g_lock);
  if (g_stream_count == MAX_STREAMS) {
    pthread_mutex_unlock(&g_lock);
    printf("open %s: no room for another stream\n", device);
    return;
  }
  struct stream* s = &g_streams[g_stream_count];
  memset(s, 0, sizeof *s);
  snprintf(s->device, sizeof s->device, "%.*s", MAX_ID - 1, device);
  const int plen = snprintf(s->path, sizeof s->path, "%s/stream-%d.h264", dir, g_stream_count + 1);
  s->file = plen > 0 && (size_t)plen < sizeof s->path ? fopen(s->path, "wb") : NULL;
  if (s->file == NULL) {
    pthread_mutex_unlock(&g_lock);
    printf("open %s: cannot write %s: %s\n", device, s->path, strerror(errno));
    return;
  }
  ret = VEK_NetDevice_OpenStream(device, VIDEO_CHANNEL, STREAM_TYPE, &handle);
  if (ret != VEK_OK || handle == NULL) {
    fclose(s->file);
    remove(s->path);
    pthread_mutex_unlock(&g_lock);
    printf("open %s: VEK_NetDevice_OpenStream returned %d\n", device, ret);
    return;
  }
  s->handle = handle;
  ++g_stream_count;
  pthread_mutex_unlock(&g_lock);
  printf("open %s channel %d: %s\n", device, VIDEO_CHANNEL, s->path);
}

/* Main thread: the registrations waiting in the pipe. */
static void take_registrations(const char* dir) {
  static char pending[4 * MAX_ID];
  static size_t have;
  const ssize_t n = read(g_pipe[0], pending + have, sizeof pending - have);
  if (n <= 0) return;
  have += (size_t)n;
  char* start = pending;
  char* nl;
  while ((nl = memchr(start, '\n', have - (size_t)(start - pending))) != NULL) {
    *nl = '\0';
    open_video(dir, start);
    start = nl + 1;
  }
  have -= (size_t)(start - pending);
  memmove(pending, start, have);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT DIR\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const char* dir = argv[2];
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "c-host: bad port %s\n", argv[1]);
    return 2;
  }
  /* Line-buffered even into a pipe, so a reader sees each event at once. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* The writing end does not block: a library thread never waits on us. */
  if (pipe(g_pipe) != 0 || fcntl(g_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    perror("c-host: pipe");
    return 1;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  st_work_param param;
  memset(&param, 0, sizeof param);
  /* The address devices are told to open their media links to. */
  snprintf(param.szMediaIp, sizeof param.szMediaIp, "%s", "127.0.0.1");
  param.nMediaPort = port;
  param.fnEventCB = on_event;
  param.fnFrameCB = on_frame;
  param.llUserData = 0;
  const int ret = VEK_NetDevice_Init(param);
  if (ret != VEK_OK) {
    fprintf(stderr, "c-host: VEK_NetDevice_Init returned %d\n", ret);
    VEK_NetDevice_Uninit(); /* releases what a failed Init made */
    return 1;
  }
  /* A null device id: every device, also those that register later. */
  VEK_NetDevice_GetGPS(NULL, true);
  VEK_NetDevice_GetAlarm(NULL, true);
  printf("listening on port %d\n", port);

  while (!g_stop) {
    struct pollfd pfd = {g_pipe[0], POLLIN, 0};
    /* A signal interrupts the wait; the timeout covers one that comes
     * between the test of g_stop and poll. */
    if (poll(&pfd, 1, 200) > 0) take_registrations(dir);
  }

  for (int i = 0; i < g_stream_count; ++i) VEK_NetDevice_CloseStream(g_streams[i].handle);
  /* Uninit ends the library's threads: no callback runs after it. */
  VEK_NetDevice_Uninit();
  int status = 0;
  for (int i = 0; i < g_stream_count; ++i) {
    struct stream* s = &g_streams[i];
    if (fclose(s->file) != 0) s->write_failed = true;
    printf("closed %s: %llu frames, %llu bytes in %s%s\n", s->device, s->frames, s->bytes, s->path,
           s->write_failed ? " (write failed)" : "");
    if (s->write_failed) status = 1;
  }
  close(g_pipe[0]);
  close(g_pipe[1]);
  return status;
}
