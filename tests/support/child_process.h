#pragma once
// Test support: a program started with pipes on its standard input, output
// and error, for tests that drive the real programs (devlink-gateway,
// devlink-sim). Output is read by a thread per stream and kept as lines; a
// test waits for a line with a time limit, so a silent program fails the
// test instead of hanging it. The destructor kills and reaps a program that
// is still running.
//
// Ownership: the test owns the ChildProcess; it owns the pipes, the reader
// threads and the process until it has been reaped.
// Thread safety: every method from the test's thread; an on_line hook, when
// set, runs on a reader thread.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vek {
namespace testsupport {

class ChildProcess {
 public:
  using LineHook = std::function<void(const std::string& line)>;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    close_stdin();
    join_readers();
  }

  // Set before start(): runs for every line of standard output.
  void on_stdout_line(LineHook hook) { m_outHook = std::move(hook); }

  // Starts `path` with `args`; false with `error` when it cannot.
  bool start(const std::string& path, const std::vector<std::string>& args, std::string& error) {
    int in[2], out[2], err[2];
    // Close-on-exec, so a second program does not inherit this one's pipes
    // (a stray write end would keep a reader from ever seeing the end).
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      error = "pipe2 failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with no signal blocked or ignored, whatever the
    // test's threads did.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGTERM);
    sigaddset(&all, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words;
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      m_pid = -1;
      error = "cannot start " + path + ": " + std::to_string(rc);
      return false;
    }
    m_stdin = in[1];
    m_outReader = std::thread([this, fd = out[0]] { read_lines(fd, m_out, m_outHook); });
    m_errReader = std::thread([this, fd = err[0]] { read_lines(fd, m_err, nullptr); });
    return true;
  }

  pid_t pid() const { return m_pid; }

  bool write_stdin(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(m_stdin, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_stdin() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
  }

  bool signal(int sig) { return m_pid > 0 && !m_reaped && ::kill(m_pid, sig) == 0; }

  // Waits for the exit. True when the program exited within `limit`:
  // `status` is its exit status, or 128 + the signal that ended it.
  bool wait_exit(std::chrono::milliseconds limit, int& status) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int raw = 0;
      const pid_t r = waitpid(m_pid, &raw, WNOHANG);
      if (r == m_pid) {
        m_reaped = true;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        join_readers();  // the pipes end with the program (unless it left children)
        return true;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until a line of standard output satisfies `match`, looking at the
  // lines from index `from` on; the index of the line, or -1 after `limit`.
  long wait_stdout(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit,
                   std::size_t from = 0) {
    std::unique_lock<std::mutex> lk(m_lock);
    long found = -1;
    m_cv.wait_for(lk, limit, [&] {
      for (std::size_t i = from; i < m_out.lines.size(); ++i) {
        if (match(m_out.lines[i])) {
          found = static_cast<long>(i);
          return true;
        }
      }
      from = m_out.lines.size();
      return m_out.ended;
    });
    return found;
  }

  std::vector<std::string> stdout_lines() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_out.lines;
  }
  std::vector<std::string> stderr_lines() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_err.lines;
  }
  // The last `n` lines of standard error, for failure messages.
  std::string stderr_tail(std::size_t n = 20) {
    std::lock_guard<std::mutex> lk(m_lock);
    std::string s;
    for (std::size_t i = m_err.lines.size() > n ? m_err.lines.size() - n : 0; i < m_err.lines.size(); ++i)
      s += m_err.lines[i] + "\n";
    return s;
  }

 private:
  struct Stream {
    std::vector<std::string> lines;
    bool ended = false;
  };

  void read_lines(int fd, Stream& stream, const LineHook& hook) {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = partial.substr(start, nl - start);
        if (hook) hook(line);
        std::lock_guard<std::mutex> lk(m_lock);
        stream.lines.push_back(std::move(line));
      }
      partial.erase(0, start);
      m_cv.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lk(m_lock);
    if (!partial.empty()) stream.lines.push_back(partial);
    stream.ended = true;
    m_cv.notify_all();
  }

  void join_readers() {
    if (m_outReader.joinable()) m_outReader.join();
    if (m_errReader.joinable()) m_errReader.join();
  }

  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_stdin = -1;
  LineHook m_outHook;
  std::mutex m_lock;
  std::condition_variable m_cv;
  Stream m_out;  // guarded by m_lock
  Stream m_err;  // guarded by m_lock
  std::thread m_outReader;
  std::thread m_errReader;
};

}  // namespace testsupport
}  // namespace vek
