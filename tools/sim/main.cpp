// devlink-sim: a fleet of simulated recorders against a devlink server.
// See --help; the device side itself lives in devlink_simdev.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <memory>
#include <sstream>

#include "Fleet.h"
#include "LanServices.h"
#include "MediaClip.h"
#include "RecordCatalogue.h"
#include "SimOptions.h"
#include "codec/str_format.h"

namespace {

using vek::sim::Fleet;
using vek::sim::FleetConfig;
using vek::sim::SimOptions;
using Clock = std::chrono::steady_clock;

// Turns the command line into one FleetConfig, runs the fleet until a signal or the deadline, and
// prints the totals as one JSON line. The loaders fill their part of the config in turn, and the
// first that returns false with a message ends the run before a device starts. The stop signals
// are blocked before the fleet's threads exist, since the main loop takes them by waiting, not in
// a handler. Progress and errors go to stderr, so that a run's stdout holds nothing but the
// result.
constexpr rlim_t kSpareFiles = 64;

// Blocks until the lookup ends, on an io_context of its own that never runs. `out` is written only
// on success.
bool resolve(const SimOptions& o, boost::asio::ip::tcp::endpoint& out, std::string& error) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(o.serverHost, std::to_string(o.serverPort), ec);
  if (ec || results.empty()) {
    error = "cannot resolve " + o.serverHost + ": " + (ec ? ec.message() : "no address");
    return false;
  }
  // An IPv4 address when there is one: the source spreading is IPv4.
  out = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      out = r.endpoint();
      break;
    }
  }
  return true;
}

// One socket per device: raise the soft open-file limit as far as needed,
// and towards `wanted` (the media links devices may open) as far as allowed.
bool ensure_file_limit(int devices, long long wanted, std::string& error) {
  rlimit lim{};
  // An unreadable limit does not stop the run: opening sockets will show whether it is enough.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return true;
  // `need` is one socket per device plus the spare and must be met; `want` is only tried for. 100
  // devices need 164.
  const rlim_t need = static_cast<rlim_t>(devices) + kSpareFiles;
  rlim_t want = static_cast<rlim_t>(wanted) + kSpareFiles;
  // The soft limit cannot go above the hard one, so the wish is cut to it before the call.
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  // Skipped when the hard limit cut `want` to `need` or less. A failed raise is no error here; the
  // steps below still try for `need` alone.
  if (want > need && lim.rlim_cur < want) {
    rlimit more = lim;
    more.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return true;
  }
  if (lim.rlim_cur >= need) return true;
  // With a hard limit of 4096, 5000 devices (5064 files) end here, and the message gives both
  // numbers.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need) {
    error = vek::str_format("%d devices need %llu open files, but this process may open at most %llu",
                            devices, static_cast<unsigned long long>(need),
                            static_cast<unsigned long long>(lim.rlim_max));
    return false;
  }
  lim.rlim_cur = need;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    error = "cannot raise the open-file limit";
    return false;
  }
  return true;
}

// A whole file that is not empty into `out`; false with `error` naming
// `what` otherwise.
bool read_media_file(const std::string& path, const char* what, std::shared_ptr<const std::string>& out,
                     std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || bytes.str().empty()) {
    error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  out = std::make_shared<const std::string>(bytes.str());
  return true;
}

// The clip, live audio and picture, read once and shared by every device.
bool load_media(const SimOptions& o, vek::sim::MediaConfig& media, std::string& error) {
  if (!o.clipPath.empty()) {
    auto clip = std::make_shared<vek::sim::MediaClip>();
    if (!vek::sim::MediaClip::load(o.clipPath, *clip, error)) return false;
    media.clip = clip;
  }
  if (!o.liveAudioPath.empty() && !read_media_file(o.liveAudioPath, "live audio", media.liveAudio, error))
    return false;
  if (!o.picturePath.empty() && !read_media_file(o.picturePath, "picture", media.picture, error)) return false;
  media.frameRate = o.frameRate;
  media.clipPasses = o.clipPasses;
  media.stampSendTime = o.stampSendTime;
  media.stampSei = o.stampSei;
  media.fault = o.mediaFault;
  media.maxLinks = o.maxLinks;
  media.snapChunk = static_cast<std::size_t>(o.snapChunk);
  media.sendBuffer = o.sendBuffer;
  media.fileSize = o.fileSize;
  media.downloadChunk = static_cast<std::size_t>(o.downloadChunk);
  media.downloadRate = o.downloadRate;
  media.upgradeFail = o.upgradeFail;
  if (!o.upgradeDir.empty()) {
    struct stat st {};
    if (::mkdir(o.upgradeDir.c_str(), 0755) != 0 &&
        (errno != EEXIST || ::stat(o.upgradeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      error = "cannot make the directory " + o.upgradeDir + ": " + std::strerror(errno == EEXIST ? ENOTDIR : errno);
      return false;
    }
    media.upgradeDir = o.upgradeDir;
  }
  return true;
}

// The recordings every device holds: the file's, or generated.
bool load_recordings(const SimOptions& o, vek::sim::MediaConfig& media, std::string& error) {
  auto catalogue = std::make_shared<vek::sim::RecordCatalogue>();
  if (!o.recordingsPath.empty()) {
    if (!vek::sim::RecordCatalogue::load(o.recordingsPath, *catalogue, error)) return false;
  } else {
    // Without a given day the local date, not the UTC one, replaces year, month and day. tm counts
    // years from 1900 and months from 0: 124, 1, 29 becomes 2024-02-29.
    vek::sim::CivilTime day = o.recordingsDay;
    if (!o.recordingsDayGiven) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      day.year = local.tm_year + 1900;
      day.month = local.tm_mon + 1;
      day.day = local.tm_mday;
    }
    *catalogue = vek::sim::RecordCatalogue::generate(o.registration.channels, day);
  }
  // Set on both paths, so that a successful return leaves a catalogue in place even when no option
  // named one.
  media.recordings = catalogue;
  return true;
}

// The talk audio, read once and shared, and the record directory.
bool load_talk(const SimOptions& o, vek::sim::TalkConfig& talk, std::string& error) {
  if (!o.talkAudioPath.empty() && !read_media_file(o.talkAudioPath, "talk audio", talk.audio, error)) return false;
  if (!o.talkRecordDir.empty()) {
    struct stat st {};
    if (::mkdir(o.talkRecordDir.c_str(), 0755) != 0 &&
        (errno != EEXIST || ::stat(o.talkRecordDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      error = "cannot make the directory " + o.talkRecordDir + ": " + std::strerror(errno == EEXIST ? ENOTDIR : errno);
      return false;
    }
    talk.recordDir = o.talkRecordDir;
  }
  talk.signal = o.talkSignal;
  talk.signalFlag = o.talkSignalFlag;
  talk.signalAfter = o.talkSignalAfter;
  return true;
}

// Gives members without braces, to be put inside the object that to_json() writes. `stoppedBy`
// goes in unescaped, so it has to be plain text. 2 s and 500000 us print as 2.500.
std::string usage_json(const char* stoppedBy) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return vek::str_format("\"cpu_user_s\":%.3f,\"cpu_sys_s\":%.3f,\"max_rss_kb\":%ld,\"stopped_by\":\"%s\"",
                         u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6,
                         u.ru_maxrss, stoppedBy);
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions o;
  std::string message;
  switch (vek::sim::parse_sim_options(argc, argv, o, message)) {
    case vek::sim::ParseResult::Help:
      std::fputs(message.c_str(), stdout);
      return 0;
    case vek::sim::ParseResult::Error:
      std::fprintf(stderr, "devlink-sim: %s\nTry 'devlink-sim --help'.\n", message.c_str());
      return 2;
    case vek::sim::ParseResult::Run: break;
  }

  FleetConfig f;
  // Every device serves downloads, so each may open up to --max-links
  // links; search and replay links come on top, up to maxLinks per device;
  // then a talk link and its record file.
  const long long files = static_cast<long long>(o.devices) * (1 + o.maxLinks);
  const long long recordFiles = static_cast<long long>(o.devices) * o.maxLinks;
  const int talkFiles = o.talkAudioPath.empty() ? 0 : (o.talkRecordDir.empty() ? 1 : 2);
  const long long allFiles = files + recordFiles + static_cast<long long>(o.devices) * talkFiles;
  if (!resolve(o, f.device.server, message) || !ensure_file_limit(o.devices, allFiles, message) ||
      !load_media(o, f.device.media, message) || !load_recordings(o, f.device.media, message) ||
      !load_talk(o, f.device.talk, message)) {
    std::fprintf(stderr, "devlink-sim: %s\n", message.c_str());
    return 1;
  }
  // A server that asks for what the devices cannot send hears only a
  // refusal: say why here, once.
  if (o.clipPath.empty()) {
    std::fprintf(stderr,
                 "devlink-sim: no --clip FILE: the devices refuse live video and replays (an H.264 clip: "
                 "/usr/share/devlink-tools/media/clip10s.h264 from the package, build/test-media/clip10s.h264 "
                 "in a build)\n");
  }
  if (o.picturePath.empty()) {
    std::fprintf(stderr,
                 "devlink-sim: no --picture FILE: the devices refuse captures and snapshot downloads (a JPEG: "
                 "/usr/share/devlink-tools/media/picture.jpg)\n");
  }
  f.device.registration = o.registration;
  f.device.control.answerDelay = o.answerDelay;
  f.device.control.serialInterval = o.serialInterval;
  f.device.timings = o.timings;
  f.device.route = o.route;
  f.device.alarms = o.alarms;
  f.device.seed = o.seed;
  f.device.commands = vek::sim::CommandTable::with_media();
  f.device.faults = o.faults;
  if (o.verbose) {
    f.device.trace = [](const std::string& id, const std::string& what) {
      std::fprintf(stderr, "[%s] %s\n", id.c_str(), what.c_str());
    };
  }
  f.ids = o.ids;
  f.threads = o.threads;
  f.connectRate = o.connectRate;
  f.sources = o.sources.empty() ? Fleet::auto_sources(f.device.server.address(), o.devices) : o.sources;

  // SIGINT / SIGTERM are taken by sigtimedwait below: block them before the
  // fleet's threads start so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::fprintf(stderr, "devlink-sim: %d device%s -> %s:%u from %zu source address%s\n", o.devices,
               o.devices == 1 ? "" : "s", f.device.server.address().to_string().c_str(), f.device.server.port(),
               f.sources.size(), f.sources.size() == 1 ? "" : "es");
  Fleet fleet(f);
  fleet.start();
  // The fleet as the LAN sees it: search answers and direct-mode links.
  std::unique_ptr<vek::sim::LanServices> lan;
  if (o.searchPort > 0 || o.directPort > 0) {
    vek::sim::LanConfig l;
    l.searchPort = o.searchPort;
    l.answerSplit = o.searchSplit;
    l.directPort = o.directPort;
    l.ids = o.ids;
    l.channels = o.registration.channels;
    l.deviceAddress = f.sources.empty() ? "127.0.0.1" : f.sources.front().to_string();
    l.clip = f.device.media.clip;
    l.frameRate = o.frameRate;
    l.clipPasses = o.clipPasses;
    lan.reset(new vek::sim::LanServices(l));
    if (!lan->start(message)) {
      std::fprintf(stderr, "devlink-sim: %s\n", message.c_str());
      fleet.stop(o.drain);
      return 1;
    }
  }

  const auto begin = Clock::now();
  const auto end = o.durationSeconds > 0
                       ? begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.durationSeconds))
                       : Clock::time_point::max();
  auto nextReport = o.reportSeconds > 0
                        ? begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.reportSeconds))
                        : Clock::time_point::max();
  const char* stoppedBy = "duration";
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (now >= nextReport) {
      std::fprintf(stderr, "%s\n", fleet.snapshot().progress_line().c_str());
      if (lan) std::fprintf(stderr, "devlink-sim: lan %s\n", lan->counts().json().c_str());
      nextReport += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.reportSeconds));
      continue;
    }
    const auto until = std::min({end, nextReport, now + std::chrono::seconds(3600)});
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    if (sigtimedwait(&stopSignals, nullptr, &ts) > 0) {
      stoppedBy = "signal";
      break;
    }
  }
  // Connected and registered as the run ended, not after the stop closed
  // every connection.
  const vek::sim::FleetStats atEnd = fleet.snapshot();
  const vek::sim::FleetStats goodAtEnd = fleet.good_snapshot();
  if (lan) lan->stop();
  fleet.stop(o.drain);
  vek::sim::FleetStats s = fleet.snapshot();
  s.connected = atEnd.connected;
  s.registered = atEnd.registered;
  if (o.reportSeconds > 0) std::fprintf(stderr, "%s\n", s.progress_line().c_str());
  std::string extra;
  if (!o.faults.empty()) {
    // Good devices on their own: the faulty ones blur the fleet's totals.
    vek::sim::FleetStats good = fleet.good_snapshot();
    good.connected = goodAtEnd.connected;
    good.registered = goodAtEnd.registered;
    extra = "\"good\":" + good.brief_json() + ",";
  }
  if (lan) extra += "\"lan\":" + lan->counts().json() + ",";
  std::printf("%s\n", s.to_json(extra + usage_json(stoppedBy)).c_str());
  std::fflush(stdout);
  return 0;
}
