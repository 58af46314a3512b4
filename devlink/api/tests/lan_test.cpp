// LAN search and direct mode through the C interface, with plain sockets on
// loopback as the devices: a UDP socket that receives the search packet and
// answers it, a TCP listener that takes the library's direct link. Every
// test first points the search at 127.0.0.1 and a free local port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DevicePacketBuilder.h"
#include "codec/media_packet.h"
#include "host_frames.h"
#include "library_fixture.h"

namespace {

using vek::testsupport::HostFrame;
using vek::testsupport::HostFrames;
using vek::testsupport::free_udp_port;
using vek::testsupport::wait_until;

constexpr int kCodeDc = VEK_FRAME_CODE('0', '0', 'd', 'c');
constexpr int kCodeDh = VEK_FRAME_CODE('0', '0', 'd', 'h');

sockaddr_in loopback(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// A UDP socket on 127.0.0.x: the device side of a search or a PTZ datagram.
struct Udp {
  int fd = -1;
  int port = 0;
  explicit Udp(const char* ip = "127.0.0.1", int want = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(ip, want);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  // One datagram within `ms`; empty on none. `from` receives its source.
  std::string receive(sockaddr_in* from = nullptr, int ms = 5000) {
    if (!readable(fd, ms)) return std::string();
    char buf[8192];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (from != nullptr) *from = src;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  void send_to(const sockaddr_in& to, const std::string& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// True when the port can be bound on every local address now.
bool udp_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The TCP side of a direct-mode device: listens on 127.0.0.1, takes the
// library's link.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // A connection within `ms`, or -1.
  int accept(int ms = 5000) {
    if (!readable(fd, ms)) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// What arrives on `fd` within `ms` (stops at the first pause after data).
std::string read_some(int fd, int ms = 5000) {
  std::string out;
  while (readable(fd, out.empty() ? ms : 200)) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The peer closed `fd` within `ms` (everything before the end is skipped).
bool sees_end(int fd, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (!readable(fd, 100)) continue;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A media unit: head, then for stamped kinds the 64-bit stamp, then payload.
std::string media_unit(unsigned type, const std::string& payload, bool stamped, long long stamp) {
  std::string unit(vek::media::kHeadSize + (stamped ? 8 : 0), '\0');
  auto* p = reinterpret_cast<unsigned char*>(&unit[0]);
  vek::media::write_head(p, type, static_cast<std::uint32_t>(payload.size() + (stamped ? 8 : 0)));
  if (stamped) vek::media::put_le64(p + 8, static_cast<std::uint64_t>(stamp));
  return unit + payload;
}

// An answer to the search: sections 3 (id), 29 (version), 34 (channels) and
// 46 (configuration URL) filled; `sections` in all.
std::string search_answer(const std::string& id, const std::string& version,
                          const std::string& channels, const std::string& url,
                          int sections = 47) {
  std::vector<std::string> rest(static_cast<std::size_t>(sections - 6), "x");
  auto put = [&](int i, const std::string& v) {
    if (i - 6 < static_cast<int>(rest.size())) rest[static_cast<std::size_t>(i - 6)] = v;
  };
  put(11, "10.9.9.9");  // an address of the device's own: not the one reported
  put(29, version);
  put(34, channels);
  put(46, url);
  return vek::sim::DevicePacketBuilder::packet(1, id, 720, rest);
}

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

class Lan : public vek::testsupport::Library {
 protected:
  void SetUp() override {
    localPort = free_udp_port();
    ASSERT_GT(localPort, 0);
    ASSERT_EQ(VEK_NetDevice_SetSearchParam("127.0.0.1", localPort), 0);
    Library::SetUp();
  }
  void TearDown() override {
    Library::TearDown();
    vek::timing::testing::reset();
  }
  std::vector<std::string> search_texts() {
    std::vector<std::string> out;
    for (const auto& e : host().of_type(VEK_EVENT_LAN_SEARCH)) out.push_back(e.text);
    return out;
  }
  // Starts a search to `dev` and returns the search packet's source.
  sockaddr_in start_search(Udp& dev, std::string* packet = nullptr) {
    EXPECT_EQ(VEK_NetDevice_Search(dev.port), 0);
    sockaddr_in from{};
    const std::string got = dev.receive(&from);
    if (packet != nullptr) *packet = got;
    return from;
  }
  int localPort = 0;
  HostFrames frames;
};

// ---- LAN search ---------------------------------------------------------------

TEST(LanSearchPacket, ThirtyTwoBytesAtAFixedLocalTime) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_sec = 5;
  const std::string packet = vek::device::DeviceManager::search_packet(t);
  EXPECT_EQ(packet, "$$dc0023,0,C720,,,240101 000005#");
  EXPECT_EQ(packet.size(), 32u);
}

TEST(LanSearchParam, RefusesWhatIsNoDottedAddressOrPortAndWorksBeforeInit) {
  const struct {
    const char* address;
    int port;
    int result;
  } cases[] = {{nullptr, 1, ERR_INVALID_PARAM},     {"", 1, ERR_INVALID_PARAM},
               {"localhost", 1, ERR_INVALID_PARAM}, {"1.2.3", 1, ERR_INVALID_PARAM},
               {"256.0.0.1", 1, ERR_INVALID_PARAM}, {"127.0.0.1", -1, ERR_INVALID_PARAM},
               {"127.0.0.1", 65536, ERR_INVALID_PARAM}, {"127.0.0.1", 0, 0},
               {"127.0.0.1", 65535, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(VEK_NetDevice_SetSearchParam(c.address, c.port), c.result)
        << (c.address ? c.address : "null") << " " << c.port;
  EXPECT_EQ(VEK_NetDevice_Search(1), ERR_NOT_INITED);
  EXPECT_EQ(VEK_NetDevice_DirectPtzCtrl("127.0.0.1", 1, 1, 1, 1, 0), ERR_NOT_INITED);
}

TEST_F(Lan, SearchSendsC720FromTheLocalPortAndEachAnswerBecomesEvent23) {
  Udp dev;
  std::string packet;
  const sockaddr_in from = start_search(dev, &packet);
  EXPECT_TRUE(std::regex_match(packet, std::regex(R"(\$\$dc0023,0,C720,,,\d{6} \d{6}#)"))) << packet;
  EXPECT_EQ(ntohs(from.sin_port), localPort);

  // Two answers in one datagram, from another loopback address than the
  // one the answers name: two events, in order, each with the sender's
  // address; the channel count unquoted, texts escaped.
  Udp other("127.0.0.2");
  other.send_to(from, search_answer("DEV\"1", "V1.0", "4", "http://10.9.9.9/cfg") +
                          search_answer("DEV2", "V2.0", "16", "u2"));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_LAN_SEARCH, 2));
  std::vector<std::string> texts = search_texts();
  EXPECT_EQ(texts[0],
            "{\"eventtype\":\"23\",\"deviceid\":\"DEV\\\"1\",\"deviceip\":\"127.0.0.2\","
            "\"configurl\":\"http://10.9.9.9/cfg\",\"channelnum\":4,\"version\":\"V1.0\"}");
  EXPECT_NE(texts[1].find("\"deviceid\":\"DEV2\""), std::string::npos);
  EXPECT_NE(texts[1].find("\"channelnum\":16,"), std::string::npos);
  for (const auto& e : host().of_type(VEK_EVENT_LAN_SEARCH)) EXPECT_EQ(e.user, 77);

  // Split over two datagrams: the event comes with the second.
  const std::string split = search_answer("DEV3", "V3", "2", "u3");
  dev.send_to(from, split.substr(0, 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host().count(VEK_EVENT_LAN_SEARCH), 2);
  dev.send_to(from, split.substr(40));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_LAN_SEARCH, 3));
  EXPECT_NE(search_texts()[2].find("\"deviceid\":\"DEV3\",\"deviceip\":\"127.0.0.1\""),
            std::string::npos);
  for (const std::string& t : search_texts()) EXPECT_TRUE(vek::testsupport::is_valid_json(t)) << t;
}

TEST_F(Lan, UnitsThatNameNoDeviceAndBytesThatAreNoPacketGiveNoEventAndStopNothing) {
  Udp dev;
  const sockaddr_in from = start_search(dev);
  // Too few sections, then a good answer in the same datagram; a media
  // frame; garbage; then a good answer; a channel count that is no number.
  dev.send_to(from, search_answer("SHORT", "v", "1", "u", 46) + search_answer("A", "v", "1", "u"));
  dev.send_to(from, media_unit(0x6012, "abcdefgh", true, 1));
  dev.send_to(from, "no packet at all, not even a head");
  dev.send_to(from, search_answer("B", "v", "1", "u"));
  dev.send_to(from, search_answer("C", "v", "4x", "u"));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_LAN_SEARCH, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<std::string> texts = search_texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("\"deviceid\":\"A\""), std::string::npos);
  EXPECT_NE(texts[1].find("\"deviceid\":\"B\""), std::string::npos);
  EXPECT_NE(texts[2].find("\"channelnum\":0,"), std::string::npos) << texts[2];
  for (const std::string& t : texts) EXPECT_TRUE(vek::testsupport::is_valid_json(t)) << t;
}

TEST_F(Lan, StopSearchEndsItTwiceOverAndASecondSearchSendsAgain) {
  EXPECT_EQ(VEK_NetDevice_StopSearch(), 0);  // none running
  Udp dev;
  sockaddr_in from = start_search(dev);
  // While it runs the local port is taken: a second search fails and the
  // first goes on.
  EXPECT_EQ(VEK_NetDevice_Search(dev.port), ERR_SEND_FAILED);
  dev.send_to(from, search_answer("A", "v", "1", "u"));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_LAN_SEARCH, 1));

  EXPECT_EQ(VEK_NetDevice_StopSearch(), 0);
  EXPECT_EQ(VEK_NetDevice_StopSearch(), 0);
  EXPECT_TRUE(udp_port_free(localPort));
  dev.send_to(from, search_answer("LATE", "v", "1", "u"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host().count(VEK_EVENT_LAN_SEARCH), 1);

  // Nothing is resent: only a new search sends a packet, and hears again.
  EXPECT_TRUE(dev.receive(nullptr, 200).empty());
  from = start_search(dev);
  EXPECT_EQ(ntohs(from.sin_port), localPort);
  dev.send_to(from, search_answer("B", "v", "1", "u"));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_LAN_SEARCH, 2));
}

TEST_F(Lan, ATakenLocalPortFailsTheSearchAndLeavesNothingRunning) {
  Udp holder("0.0.0.0", localPort);
  ASSERT_EQ(holder.port, localPort);
  Udp dev;
  const int threads = thread_count();
  EXPECT_EQ(VEK_NetDevice_Search(dev.port), ERR_SEND_FAILED);
  EXPECT_TRUE(dev.receive(nullptr, 200).empty());
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(VEK_NetDevice_StopSearch(), 0);
}

TEST_F(Lan, StopSearchFromTheEventCallbackEndsItAndUninitReleasesTheRest) {
  Udp dev;
  const sockaddr_in from = start_search(dev);
  std::atomic<int> stopResult{-1};
  host().set_hook([&](const vek::testsupport::HostEvent& e) {
    if (e.type == VEK_EVENT_LAN_SEARCH) stopResult = VEK_NetDevice_StopSearch();
  });
  dev.send_to(from, search_answer("A", "v", "1", "u") + search_answer("B", "v", "1", "u"));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_LAN_SEARCH, 1));
  ASSERT_TRUE(wait_until([&] { return stopResult.load() == 0; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host().count(VEK_EVENT_LAN_SEARCH), 1);  // B was not reported
  host().set_hook(nullptr);
  // Uninit stops and frees a search as StopSearch does: the port is free.
  VEK_NetDevice_Uninit();
  EXPECT_TRUE(udp_port_free(localPort));
}

TEST_F(Lan, UninitStopsARunningSearch) {
  Udp dev;
  start_search(dev);
  const int threads = thread_count();
  VEK_NetDevice_Uninit();
  EXPECT_TRUE(udp_port_free(localPort));
  EXPECT_LT(thread_count(), threads);
}

// ---- Direct PTZ ---------------------------------------------------------------

TEST_F(Lan, DirectPtzSendsOneC1111DatagramFromTheLocalPort) {
  Udp dev;
  ASSERT_EQ(VEK_NetDevice_DirectPtzCtrl("127.0.0.1", dev.port, 1, 1, 5, 0), 0);
  sockaddr_in from{};
  const std::string got = dev.receive(&from);
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\$\$dc0033,0,C1111,,,\d{6} \d{6},0,3,5,0,#)"))) << got;
  EXPECT_EQ(ntohs(from.sin_port), localPort);
  EXPECT_TRUE(udp_port_free(localPort));  // the socket went with the datagram

  // Nobody listening: still 0. Not an address: refused; the port held by a
  // running search: a failure.
  const int nobody = free_udp_port();
  EXPECT_EQ(VEK_NetDevice_DirectPtzCtrl("127.0.0.1", nobody, 1, 1, 5, 0), 0);
  EXPECT_EQ(VEK_NetDevice_DirectPtzCtrl("dev.example", dev.port, 1, 1, 5, 0), ERR_INVALID_PARAM);
  EXPECT_EQ(VEK_NetDevice_DirectPtzCtrl(nullptr, dev.port, 1, 1, 5, 0), ERR_INVALID_PARAM);
  start_search(dev);
  EXPECT_EQ(VEK_NetDevice_DirectPtzCtrl("127.0.0.1", dev.port, 1, 1, 5, 0), ERR_SEND_FAILED);
}

// ---- Direct streams -----------------------------------------------------------

TEST(DirectStreamPacket, C508BelowStreamTypeTwoElseC551) {
  using vek::device::CDevice;
  EXPECT_EQ(CDevice::direct_stream_packet(0, "240101 000005", 0, 0, "192.168.1.20"),
            "$$dc0051,0,C508,,,240101 000005,,1,0,0,0,192.168.1.20,6688,#");
  EXPECT_EQ(CDevice::direct_stream_packet(3, "240101 000005", 1, 1, "192.168.1.20"),
            "$$dc0051,3,C508,,,240101 000005,,1,1,1,0,192.168.1.20,6688,#");
  EXPECT_EQ(CDevice::direct_stream_packet(0, "240101 000005", 0, 2, "192.168.1.20"),
            "$$dc0051,0,C551,,,240101 000005,,1,0,1,0,192.168.1.20,6688,#");
}

class Direct : public Lan {
 protected:
  // Opens a stream to the listener and takes the link; `first` := the
  // first packet the device read.
  void* open(Listener& dev, int channel, int streamType, int& link, std::string* first = nullptr) {
    void* handle = nullptr;
    EXPECT_EQ(VEK_NetDevice_DirectOpenStream("127.0.0.1", dev.port, channel, streamType, &handle), 0);
    link = dev.accept();
    EXPECT_GE(link, 0);
    const std::string got = link >= 0 ? read_some(link) : std::string();
    if (first != nullptr) *first = got;
    return handle;
  }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    Lan::TearDown();
  }
  std::vector<int> fds;
};

TEST_F(Direct, TheFirstPacketIsTheStreamRequestAndFramesReachTheHost) {
  Listener dev;
  int link = -1;
  std::string first;
  void* handle = open(dev, 1, 0, link, &first);
  fds.push_back(link);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\$\$dc0048,0,C508,,,\d{6} \d{6},,1,0,0,0,127\.0\.0\.1,6688,#)")))
      << first;
  EXPECT_TRUE(registry()->get_device("127.0.0.1_0_0"));

  // 0x6012: payload after 16 bytes with the stamp, "00dc"; 0x6015: after 8
  // bytes, stamp 0, "00dh"; a stamped unit shorter than its stamp carries
  // nothing and stops nothing. Channel: the host's minus 1.
  send_all(link, media_unit(0x6012, "video-frame", true, 0x0102030405060708LL));
  send_all(link, media_unit(0x6012, "abc", false, 0));
  send_all(link, media_unit(0x6015, "audio", false, 0));
  ASSERT_TRUE(frames.wait_count(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<HostFrame> got = frames.frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].handle, handle);
  EXPECT_EQ(got[0].data, "video-frame");
  EXPECT_EQ(got[0].timestamp, 0x0102030405060708LL);
  EXPECT_EQ(got[0].code, kCodeDc);
  EXPECT_EQ(got[0].channel, 0);
  EXPECT_EQ(got[0].user, 77);
  EXPECT_EQ(got[1].data, "audio");
  EXPECT_EQ(got[1].timestamp, 0);
  EXPECT_EQ(got[1].code, kCodeDh);

  // Stream type 2 asks with C551.
  Listener dev2;
  int link2 = -1;
  open(dev2, 3, 2, link2, &first);
  fds.push_back(link2);
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\$\$dc0048,0,C551,,,\d{6} \d{6},,1,2,1,0,127\.0\.0\.1,6688,#)")))
      << first;
}

TEST_F(Direct, AHeartbeatOnTheFirstCheckedFrameTenSecondsOnAndNoneWithoutFrames) {
  Listener dev;
  int link = -1;
  open(dev, 1, 0, link);
  fds.push_back(link);
  const std::string frame = media_unit(0x6012, "f", true, 1);
  std::size_t sent = 0;
  auto send_frames = [&](int n) {
    std::string burst;
    for (int i = 0; i < n; ++i) burst += frame;
    send_all(link, burst);
    sent += static_cast<std::size_t>(n);
    ASSERT_TRUE(frames.wait_count(sent));
  };
  auto heartbeats = [&] {
    const std::string got = read_some(link, 300);
    int n = 0;
    for (std::size_t i = 0; i + 16 <= got.size(); i += 16) {
      const auto* p = reinterpret_cast<const unsigned char*>(got.data() + i);
      EXPECT_EQ(got.compare(i, 2, "@@"), 0);
      EXPECT_EQ(vek::media::get_le16(p + 2), 0x6005);
      EXPECT_EQ(vek::media::get_le32(p + 4), 8u);
      ++n;
    }
    EXPECT_EQ(got.size() % 16, 0u);
    return n;
  };
  send_frames(45);  // checked at the 41st frame, too early
  EXPECT_EQ(heartbeats(), 0);
  vek::timing::testing::advance(boost::posix_time::seconds(12));
  EXPECT_EQ(heartbeats(), 0);  // no frames, no heartbeat
  send_frames(37);             // the 41st frame since the last check
  EXPECT_EQ(heartbeats(), 1);
  send_frames(82);  // two more checks, both within ten seconds
  EXPECT_EQ(heartbeats(), 0);
  vek::timing::testing::advance(boost::posix_time::seconds(12));
  send_frames(41);
  EXPECT_EQ(heartbeats(), 1);
}

TEST_F(Direct, StopReportsEvent7OnceAndOnlyItsOwnLinkStops) {
  Listener devA, devB;
  int linkA = -1, linkB = -1;
  void* a = open(devA, 1, 0, linkA);
  void* b = open(devB, 2, 1, linkB);
  fds.push_back(linkA);
  fds.push_back(linkB);
  ASSERT_NE(a, b);

  ASSERT_EQ(VEK_NetDevice_DirectStopStream(a), 0);
  const auto closes = host().of_type(VEK_EVENT_DIRECT_STREAM_CLOSED);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].text,
            "{\"ret\":0,\"req_type\":7,\"deviceid\":\"127.0.0.1\",\"channel\":0,\"desc\":\"close "
            "direct real video\"}");
  EXPECT_EQ(closes[0].user, 77);
  EXPECT_FALSE(registry()->get_device("127.0.0.1_0_0"));
  EXPECT_TRUE(sees_end(linkA));
  // Stopped once: the handle is gone.
  EXPECT_EQ(VEK_NetDevice_DirectStopStream(a), 0);
  EXPECT_EQ(host().count(VEK_EVENT_DIRECT_STREAM_CLOSED), 1);

  // The other stream's frames still arrive.
  send_all(linkB, media_unit(0x6012, "still here", true, 2));
  ASSERT_TRUE(frames.wait_count(1));
  EXPECT_EQ(frames.frames()[0].handle, b);
  EXPECT_EQ(frames.frames()[0].data, "still here");
  EXPECT_EQ(frames.frames()[0].channel, 1);
  EXPECT_EQ(VEK_NetDevice_DirectStopStream(b), 0);
  EXPECT_EQ(host().count(VEK_EVENT_DIRECT_STREAM_CLOSED), 2);
}

TEST_F(Direct, ASecondOpenOfTheSameStreamReturnsItsHandleAndAsksNothing) {
  Listener dev;
  int link = -1;
  void* first = open(dev, 1, 0, link);
  fds.push_back(link);
  void* again = nullptr;
  ASSERT_EQ(VEK_NetDevice_DirectOpenStream("127.0.0.1", dev.port, 1, 0, &again), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(dev.accept(300), -1);          // no second link
  EXPECT_TRUE(read_some(link, 300).empty());  // no second request

  // Once the device dropped the link, opening again makes a new one.
  ::close(link);
  fds.clear();
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = registry()->get_device("127.0.0.1_0_0");
        return s && s->get_status() == 0;
      },
      std::chrono::seconds(5)));
  int link2 = -1;
  void* reopened = open(dev, 1, 0, link2);
  fds.push_back(link2);
  EXPECT_NE(reopened, nullptr);
  send_all(link2, media_unit(0x6012, "new link", true, 3));
  ASSERT_TRUE(frames.wait_count(1));
  EXPECT_EQ(frames.frames()[0].handle, reopened);
  EXPECT_EQ(VEK_NetDevice_DirectStopStream(reopened), 0);
  EXPECT_EQ(host().count(VEK_EVENT_DIRECT_STREAM_CLOSED), 1);
}

TEST_F(Direct, ALinkThatDoesNotComeUpFailsAndIsClosedAtOnce) {
  vek::timing::testing::set_direct_connect_wait_ms(300);
  Listener up;  // the dispatcher and its first link exist before counting
  int link = -1;
  open(up, 1, 0, link);
  fds.push_back(link);
  const int threads = thread_count();

  const int closedPort = vek::testsupport::free_tcp_port();
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(VEK_NetDevice_DirectOpenStream("127.0.0.1", closedPort, 2, 0, &handle), ERR_NO_ANSWER);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  EXPECT_FALSE(registry()->get_device("127.0.0.1_1_0"));
  EXPECT_EQ(thread_count(), threads);  // the failed link's thread is gone

  const struct {
    const char* address;
    int port;
  } refused[] = {{"127.000.000.001.1234", 1}, {nullptr, 1}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}};
  for (const auto& c : refused)
    EXPECT_EQ(VEK_NetDevice_DirectOpenStream(c.address, c.port, 1, 0, &handle), ERR_INVALID_PARAM)
        << (c.address ? c.address : "null") << " " << c.port;
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
}

TEST_F(Direct, UninitStopsTheLinksWithoutEvents) {
  Listener dev;
  int link = -1;
  open(dev, 1, 0, link);
  fds.push_back(link);
  VEK_NetDevice_Uninit();
  EXPECT_TRUE(sees_end(link));
  EXPECT_EQ(host().count(VEK_EVENT_DIRECT_STREAM_CLOSED), 0);
}

}  // namespace
