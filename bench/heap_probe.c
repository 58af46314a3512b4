/* Preloaded into the program a bench watches (LD_PRELOAD), so that the
 * program itself needs no hook: a thread of its own appends malloc's
 * figures (mallinfo2, every arena) to $SOAK_HEAP_FILE every
 * $SOAK_HEAP_PERIOD seconds (default 5), one line each:
 *
 *   MS ARENA HBLKHD UORDBLKS FORDBLKS KEEPCOST
 *
 * MS the wall clock in milliseconds; ARENA the bytes of the arenas (brk and
 * mmapped heaps), HBLKHD the bytes in chunks mmapped on their own,
 * UORDBLKS the bytes handed out from the arenas and not freed, FORDBLKS
 * their free bytes, KEEPCOST what trimming would leave. In use:
 * UORDBLKS + HBLKHD.
 *
 * The thread blocks every signal, so a program that takes its signals
 * through a signalfd (blocked before its own threads start) still gets
 * them all. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int probe_fd = -1;
static unsigned probe_period = 5;

static void* probe_run(void* arg) {
  (void)arg;
  for (;;) {
    const struct mallinfo2 m = mallinfo2();
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[256];
    const int n = snprintf(line, sizeof line, "%lld %zu %zu %zu %zu %zu\n",
                           (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000, m.arena, m.hblkhd,
                           m.uordblks, m.fordblks, m.keepcost);
    if (n > 0 && (size_t)n < sizeof line && write(probe_fd, line, (size_t)n) < 0) return NULL;
    sleep(probe_period);
  }
  return NULL;
}

__attribute__((constructor)) static void probe_start(void) {
  const char* file = getenv("SOAK_HEAP_FILE");
  if (file == NULL || *file == '\0') return;
  const char* period = getenv("SOAK_HEAP_PERIOD");
  if (period != NULL && atoi(period) > 0) probe_period = (unsigned)atoi(period);
  probe_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (probe_fd < 0) return;
  /* The thread starts with every signal blocked (it inherits the mask). */
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  if (pthread_create(&t, NULL, probe_run, NULL) == 0) pthread_detach(t);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
}
