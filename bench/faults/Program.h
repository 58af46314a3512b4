#pragma once
// A program the fault bench runs (devlink-gateway, devlink-sim), with its
// standard output piped back line by line.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace bench {

// A child process; standard input is /dev/null (or, with `withInput`, a
// pipe that write_input() feeds), standard error goes to a log file,
// standard output comes back line by line: to `hook` on the reader thread
// when one is given, else kept for output().
// Thread safety: every method from the thread that started it (the main
// thread: the child's death signal is tied to the thread that forked it),
// but write_input, which one other thread may call meanwhile until stop().
class Program {
 public:
  using LineHook = std::function<void(const std::string&)>;

  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { stop(SIGKILL, std::chrono::milliseconds(2000)); }

  bool start(const std::string& path, const std::vector<std::string>& args, const std::string& errLog,
             LineHook hook, std::string& error, bool withInput = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      error = "pipe2: " + std::string(std::strerror(errno));
      return false;
    }
    int feed[2] = {-1, -1};
    if (withInput && pipe2(feed, O_CLOEXEC) != 0) {
      error = "pipe2: " + std::string(std::strerror(errno));
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    const int in = withInput ? feed[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = open(errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on. The child never outlives
      // the bench, even when the bench is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGPIPE, &dfl, nullptr);  // the bench ignores it; the programs must not inherit that
      if (in >= 0) dup2(in, 0);
      dup2(out[1], 1);
      if (err >= 0) dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    if (in >= 0) ::close(in);
    if (err >= 0) ::close(err);
    if (pid < 0) {
      ::close(out[0]);
      if (feed[1] >= 0) ::close(feed[1]);
      error = "fork: " + std::string(std::strerror(errno));
      return false;
    }
    m_pid = pid;
    m_reaped = false;
    m_input = feed[1];
    m_reader = std::thread([this, fd = out[0], hook = std::move(hook)] { read_lines(fd, hook); });
    return true;
  }

  pid_t pid() const { return m_pid; }

  // Writes `text` whole to the program's standard input (started with
  // `withInput`); false when it cannot (no pipe, the program has gone).
  bool write_input(const std::string& text) {
    std::size_t done = 0;
    while (m_input >= 0 && done < text.size()) {
      const ssize_t n = ::write(m_input, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return m_input >= 0;
  }

  // True while the program runs (reaps it when it ended).
  bool running() {
    if (m_pid <= 0 || m_reaped) return false;
    int raw = 0;
    if (waitpid(m_pid, &raw, WNOHANG) == m_pid) {
      m_reaped = true;
      m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return false;
    }
    return true;
  }

  // Sends `sig`, waits up to `limit`, then kills. The exit status (128 +
  // the signal when a signal ended it), -1 when nothing ran.
  int stop(int sig, std::chrono::milliseconds limit) {
    if (m_input >= 0) {
      ::close(m_input);
      m_input = -1;
    }
    if (m_pid > 0 && running()) {
      ::kill(m_pid, sig);
      const auto end = std::chrono::steady_clock::now() + limit;
      while (running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (running()) {
        ::kill(m_pid, SIGKILL);
        int raw = 0;
        waitpid(m_pid, &raw, 0);
        m_reaped = true;
        m_status = 128 + SIGKILL;
      }
    }
    if (m_reader.joinable()) m_reader.join();
    return m_pid > 0 ? m_status : -1;
  }

  // The lines of standard output (without a hook); complete after stop().
  std::vector<std::string> output() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_lines;
  }

 private:
  void read_lines(int fd, const LineHook& hook) {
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
        if (hook) {
          hook(line);
        } else {
          std::lock_guard<std::mutex> lk(m_lock);
          m_lines.push_back(std::move(line));
        }
      }
      partial.erase(0, start);
    }
    ::close(fd);
    if (!partial.empty() && !hook) {
      std::lock_guard<std::mutex> lk(m_lock);
      m_lines.push_back(partial);
    }
  }

  pid_t m_pid = -1;
  bool m_reaped = true;
  int m_status = -1;
  int m_input = -1;  // the write end of the program's standard input, or -1
  std::thread m_reader;
  std::mutex m_lock;
  std::vector<std::string> m_lines;  // guarded by m_lock
};

}  // namespace bench
}  // namespace vek
