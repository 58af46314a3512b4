#pragma once
// vek::rw_mutex: a reader/writer mutex that lets a waiting writer in before
// readers that come after it. std::shared_mutex on glibc prefers readers:
// with loop threads taking the lock shared for every frame, a writer (a
// connection being entered or removed) could wait for seconds while every
// new reader got in, and the loop thread it blocks stalls its streams with
// it. Meets the SharedMutex requirements, so std::shared_lock and
// std::unique_lock work with it; not recursive.
//
// Thread safety: any thread.

#include <pthread.h>

#include <system_error>

namespace vek {

class rw_mutex {
 public:
  rw_mutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&m_lock, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }
  ~rw_mutex() { pthread_rwlock_destroy(&m_lock); }
  rw_mutex(const rw_mutex&) = delete;
  rw_mutex& operator=(const rw_mutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&m_lock); }
  bool try_lock() { return pthread_rwlock_trywrlock(&m_lock) == 0; }
  void unlock() { pthread_rwlock_unlock(&m_lock); }
  void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&m_lock) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&m_lock); }

 private:
  pthread_rwlock_t m_lock;
};

}  // namespace vek
