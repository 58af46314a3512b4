#pragma once
// Test support: a classic pcap file of TCP connections and UDP datagrams
// between loopback addresses, written from byte streams a test recorded, so
// a test gets a capture of its session without capture rights. Frames are
// laid out as Linux captures loopback: Ethernet with zero addresses, IPv4,
// TCP or UDP, checksums filled in. A TCP connection gets its handshake, one
// segment per recorded write (split at 65,000 bytes, the most one IPv4
// packet holds), sequence and acknowledgement numbers that follow the
// bytes, and a FIN from each side at its close.
//
// Ownership: the test owns the writer; it owns the open file.
// Thread safety: none; one thread.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vek {
namespace testsupport {

class PcapWriter {
 public:
  static constexpr std::size_t kMaxSegment = 65000;

  explicit PcapWriter(const std::string& path) : m_file(std::fopen(path.c_str(), "wb")) {
    if (m_file == nullptr) m_ok = false;
    std::string h;
    le32(h, 0xa1b2c3d4);  // microsecond time stamps
    le16(h, 2);
    le16(h, 4);
    le32(h, 0);       // GMT offset
    le32(h, 0);       // accuracy
    le32(h, 262144);  // snapshot length
    le32(h, 1);       // Ethernet
    put(h);
  }
  ~PcapWriter() {
    if (m_file != nullptr) std::fclose(m_file);
  }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // False once anything failed to open or write.
  bool ok() const { return m_ok; }
  // Closes the file; whether everything was written.
  bool finish() {
    if (m_file != nullptr && std::fclose(m_file) != 0) m_ok = false;
    m_file = nullptr;
    return m_ok;
  }
  // Frames written so far; the next frame's number is frames() + 1.
  std::size_t frames() const { return m_frames; }

  // A TCP connection from `client` to `server` (IPv4 addresses in host
  // order, 127.0.0.1 = 0x7f000001), its handshake at `us` (microseconds
  // since 1970); its index.
  int tcp_open(std::uint32_t clientIp, std::uint16_t clientPort, std::uint32_t serverIp,
               std::uint16_t serverPort, std::uint64_t us) {
    Tcp c{clientIp, serverIp, clientPort, serverPort, {1000, 700000}};
    m_tcp.push_back(c);
    const int i = static_cast<int>(m_tcp.size()) - 1;
    segment(i, true, kSyn, "", us, 0);
    m_tcp[i].next[0] += 1;
    segment(i, false, kSyn | kAck, "", us, m_tcp[i].next[0]);
    m_tcp[i].next[1] += 1;
    segment(i, true, kAck, "", us, m_tcp[i].next[1]);
    return i;
  }
  // What one side wrote; the frame number of its last segment.
  std::size_t tcp_data(int conn, bool fromClient, const std::string& bytes, std::uint64_t us) {
    for (std::size_t at = 0; at < bytes.size(); at += kMaxSegment) {
      const std::string part = bytes.substr(at, kMaxSegment);
      Tcp& c = m_tcp[conn];
      segment(conn, fromClient, kAck | kPsh, part, us, c.next[fromClient ? 1 : 0]);
      m_tcp[conn].next[fromClient ? 0 : 1] += static_cast<std::uint32_t>(part.size());
    }
    return m_frames;
  }
  void tcp_close(int conn, std::uint64_t us) {
    for (bool client : {true, false}) {
      Tcp& c = m_tcp[conn];
      segment(conn, client, kFin | kAck, "", us, c.next[client ? 1 : 0]);
      m_tcp[conn].next[client ? 0 : 1] += 1;
    }
  }
  // One datagram; its frame number.
  std::size_t udp(std::uint32_t srcIp, std::uint16_t srcPort, std::uint32_t dstIp, std::uint16_t dstPort,
                  const std::string& bytes, std::uint64_t us) {
    std::string u;
    be16(u, srcPort);
    be16(u, dstPort);
    be16(u, static_cast<std::uint16_t>(8 + bytes.size()));
    be16(u, 0);
    u += bytes;
    const std::uint16_t sum = transport_checksum(srcIp, dstIp, 17, u);
    u[6] = static_cast<char>(sum >> 8);
    u[7] = static_cast<char>(sum);
    frame(srcIp, dstIp, 17, u, us);
    return m_frames;
  }

 private:
  enum : std::uint8_t { kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10 };
  struct Tcp {
    std::uint32_t clientIp, serverIp;
    std::uint16_t clientPort, serverPort;
    std::uint32_t next[2];  // next sequence number: [0] client, [1] server
  };

  void segment(int conn, bool fromClient, std::uint8_t flags, const std::string& data, std::uint64_t us,
               std::uint32_t ack) {
    const Tcp& c = m_tcp[conn];
    const std::uint32_t src = fromClient ? c.clientIp : c.serverIp;
    const std::uint32_t dst = fromClient ? c.serverIp : c.clientIp;
    std::string t;
    be16(t, fromClient ? c.clientPort : c.serverPort);
    be16(t, fromClient ? c.serverPort : c.clientPort);
    be32(t, c.next[fromClient ? 0 : 1]);
    be32(t, (flags & kAck) ? ack : 0);
    t += static_cast<char>(0x50);  // 20-byte header
    t += static_cast<char>(flags);
    be16(t, 65535);  // window
    be16(t, 0);      // checksum, below
    be16(t, 0);      // urgent pointer
    t += data;
    const std::uint16_t sum = transport_checksum(src, dst, 6, t);
    t[16] = static_cast<char>(sum >> 8);
    t[17] = static_cast<char>(sum);
    frame(src, dst, 6, t, us);
  }

  void frame(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, const std::string& payload,
             std::uint64_t us) {
    std::string ip;
    ip += static_cast<char>(0x45);
    ip += '\0';
    be16(ip, static_cast<std::uint16_t>(20 + payload.size()));
    be16(ip, static_cast<std::uint16_t>(m_frames));  // identification
    be16(ip, 0x4000);                                // don't fragment
    ip += static_cast<char>(64);
    ip += static_cast<char>(proto);
    be16(ip, 0);
    be32(ip, src);
    be32(ip, dst);
    const std::uint16_t sum = fold(sum16(ip, 0));
    ip[10] = static_cast<char>(sum >> 8);
    ip[11] = static_cast<char>(sum);
    std::string f(12, '\0');  // both addresses zero, then IPv4
    f += '\x08';
    f += '\0';
    f += ip;
    f += payload;
    std::string rec;
    le32(rec, static_cast<std::uint32_t>(us / 1000000));
    le32(rec, static_cast<std::uint32_t>(us % 1000000));
    le32(rec, static_cast<std::uint32_t>(f.size()));
    le32(rec, static_cast<std::uint32_t>(f.size()));
    put(rec);
    put(f);
    ++m_frames;
  }

  static std::uint32_t sum16(const std::string& b, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
      sum += static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]) << 8 | static_cast<unsigned char>(b[i + 1]));
    if (b.size() % 2 != 0) sum += static_cast<std::uint32_t>(static_cast<unsigned char>(b.back()) << 8);
    return sum;
  }
  static std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }
  static std::uint16_t transport_checksum(std::uint32_t src, std::uint32_t dst, std::uint8_t proto,
                                          const std::string& segment) {
    std::string pseudo;
    be32(pseudo, src);
    be32(pseudo, dst);
    pseudo += '\0';
    pseudo += static_cast<char>(proto);
    be16(pseudo, static_cast<std::uint16_t>(segment.size()));
    const std::uint16_t sum = fold(sum16(segment, sum16(pseudo, 0)));
    return proto == 17 && sum == 0 ? 0xffff : sum;
  }

  static void le16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
  }
  static void le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  }
  static void be16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }
  static void be32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
  }
  void put(const std::string& b) {
    if (m_file == nullptr || std::fwrite(b.data(), 1, b.size(), m_file) != b.size()) m_ok = false;
  }

  std::FILE* m_file;
  bool m_ok = true;
  std::size_t m_frames = 0;
  std::vector<Tcp> m_tcp;
};

}  // namespace testsupport
}  // namespace vek
