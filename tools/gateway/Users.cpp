/*
 * Makes login tokens, checks them against a user file and holds back addresses that keep failing.
 * add_user() draws a random secret, writes only its salted hash to the file and hands the token
 * back; load() parses such a file into the map that check() searches. Both sides go through
 * hash_of(), so a change there makes the stored hashes useless. add_user() touches no loaded
 * Users, so a new token counts only after the next load(). LoginLimiter knows nothing of tokens:
 * its caller has to ask allowed() first and report the outcome with failed() or succeeded().
 */
#include "Users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Sha256.h"

namespace vek {
namespace gateway {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMaxName = 32;
// Caps the work spent on a presented token; one made here has at most 32 + 1 + 43 = 76 characters.
constexpr std::size_t kMaxToken = 256;

std::string hex(const unsigned char* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Upper-case digits are refused too, since check() compares the hash as text.
bool is_hex(const std::string& s, std::size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string base64url(const unsigned char* data, std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    // At most 5 bits are left over from the byte before, so 13 are pending at most; older bits
    // shifted out of the top no longer matter, as the mask takes only 6.
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  // The left-over bits are filled up with zeros on the right. 32 bytes are 256 bits: 42 full
  // characters and 4 bits over, shifted by 2 into a 43rd.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// SHA-256 of the salt's bytes and the secret's text, in hex.
std::string hash_of(const std::string& saltHex, const std::string& secret) {
  std::string salt;
  // std::stoi throws on text that is not hex, so callers pass only salts that load() has checked
  // or that hex() made.
  for (std::size_t i = 0; i + 1 < saltHex.size(); i += 2)
    salt += static_cast<char>(std::stoi(saltHex.substr(i, 2), nullptr, 16));
  vek::sim::Sha256 h;
  h.update(salt.data(), salt.size());
  h.update(secret.data(), secret.size());
  return h.hex();
}

}  // namespace

bool Users::valid_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool Users::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Filled aside and swapped in at the end, so a bad line leaves the users loaded before
  // untouched.
  std::map<std::string, User> users;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const Words w = split_words(line);
    if (w.empty() || w[0][0] == '#') continue;
    User u;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (w.size() != 3 || !valid_name(w[0]) || !parse_role(w[1], u.role) || w[2].compare(0, 7, "sha256:") != 0) {
      error = where + "expected NAME viewer|operator sha256:SALT:HASH";
      return false;
    }
    // The search starts at 7, the length of "sha256:", to find the colon between salt and hash.
    // Without one both stay empty and fail the length check below; a further colon ends up in the
    // hash and fails it as well.
    const std::size_t colon = w[2].find(':', 7);
    u.name = w[0];
    u.salt = colon == std::string::npos ? std::string() : w[2].substr(7, colon - 7);
    u.hash = colon == std::string::npos ? std::string() : w[2].substr(colon + 1);
    if (!is_hex(u.salt, 2 * kSaltBytes) || !is_hex(u.hash, 64)) {
      error = where + "the salt or hash is not hex of the right length";
      return false;
    }
    if (!users.emplace(u.name, u).second) {
      error = where + "user " + u.name + " is there twice";
      return false;
    }
  }
  m_users.swap(users);
  return true;
}

// `name` is filled for every verdict but Malformed, while `user` is written only on Ok. The first
// dot splits the token, which is unambiguous because valid_name() allows no dot in a name.
Users::Verdict Users::check(const std::string& token, User& user, std::string& name) const {
  name.clear();
  const std::size_t dot = token.find('.');
  if (token.size() > kMaxToken || dot == std::string::npos || !valid_name(token.substr(0, dot)) ||
      dot + 1 == token.size())
    return Verdict::Malformed;
  name = token.substr(0, dot);
  const auto it = m_users.find(name);
  // An unknown name costs the same hash, so timing tells nothing of the names.
  const std::string hash = hash_of(it != m_users.end() ? it->second.salt : std::string(2 * kSaltBytes, '0'),
                                   token.substr(dot + 1));
  if (it == m_users.end()) return Verdict::UnknownUser;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths have to match
  // first.
  if (hash.size() != it->second.hash.size() ||
      CRYPTO_memcmp(hash.data(), it->second.hash.data(), hash.size()) != 0)
    return Verdict::WrongSecret;
  user = it->second;
  return Verdict::Ok;
}

bool Users::add_user(const std::string& path, const std::string& name, const std::string& roleWord,
                     std::string& token, std::string& error) {
  Role role = Role::Viewer;
  if (!valid_name(name)) {
    error = "a user name has 1 to 32 letters, digits, '-' and '_'";
    return false;
  }
  if (!parse_role(roleWord, role)) {
    error = "a role is viewer or operator, not " + quote_word(roleWord);
    return false;
  }
  unsigned char salt[kSaltBytes];
  unsigned char secret[kSecretBytes];
  if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(secret, sizeof secret) != 1) {
    error = "no random bytes for the token";
    return false;
  }
  const std::string secretText = base64url(secret, sizeof secret);
  const std::string saltHex = hex(salt, sizeof salt);
  // The other users' lines stay as they are.
  std::string kept;
  {
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
      const Words w = split_words(line);
      // Only the line of this name is dropped. Comments and blank lines are kept, and a comment
      // cannot match because a valid name holds no '#'.
      if (!w.empty() && w[0] == name) continue;
      kept += line + "\n";
    }
  }
  if (kept.empty()) kept = "# devlink-gateway users: NAME ROLE sha256:SALT:HASH (devlink-gateway adduser)\n";
  kept += name + " " + role_name(role) + " sha256:" + saltHex + ":" + hash_of(saltHex, secretText) + "\n";
  // Written whole beside the file, then moved over it.
  const std::string temp = path + ".new";
  // O_TRUNC clears what an interrupted run may have left in the temporary file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  // A short write counts as a failure. fsync comes before the rename so that the final name never
  // points at data that has not reached the disk.
  const bool written = ::write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size()) && fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // Set only once the file is in place, so no token is given out whose hash was not stored.
  token = name + "." + secretText;
  return true;
}

bool LoginLimiter::allowed(const std::string& address, Clock::time_point now, long long& retryAfter) {
  std::lock_guard<std::mutex> lk(m_lock);
  const auto it = m_entries.find(address);
  if (it == m_entries.end() || static_cast<int>(it->second.failures.size()) < kMaxFailures) return true;
  // The block runs from the newest failure, not from the one that began the series. Once it is
  // over the entry goes, and the address starts again from zero.
  const Clock::time_point until = it->second.failures.back() + kBlockFor;
  if (now >= until) {
    m_entries.erase(it);
    return true;
  }
  // Rounded down and then raised by one, so a caller never gets 0 while still blocked: 59.4 s left
  // gives 60.
  retryAfter = std::chrono::duration_cast<std::chrono::seconds>(until - now).count() + 1;
  return false;
}

int LoginLimiter::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(m_lock);
  // Only an address not yet in the map can make it grow, so a known one skips the clean-up.
  if (m_entries.size() >= kMaxAddresses && m_entries.count(address) == 0) {
    // Forget the addresses whose failures are all old; a flood of new
    // addresses cannot grow the table without bound.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      // back() is valid because each entry gets a failure under the same lock that created it. An
      // entry this old can neither block nor count towards a new block.
      it = now - it->second.failures.back() > kWindow + kBlockFor ? m_entries.erase(it) : std::next(it);
    }
    if (m_entries.size() >= kMaxAddresses) m_entries.erase(m_entries.begin());
  }
  std::vector<Clock::time_point>& f = m_entries[address].failures;
  while (!f.empty() && now - f.front() > kWindow) f.erase(f.begin());
  f.push_back(now);
  // Keeps the newest kMaxFailures, so the result stops at 5 however often an address fails.
  if (f.size() > static_cast<std::size_t>(kMaxFailures)) f.erase(f.begin());
  return static_cast<int>(f.size());
}

void LoginLimiter::succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lk(m_lock);
  m_entries.erase(address);
}

// Drops the port, so that connections from different ports of one client share a limiter entry.
// For "[::1]:80" the bracket closes at index 4, and the 3 characters from index 1 give "::1". Text
// without a port or a closing bracket comes back whole.
std::string address_of(const std::string& remote) {
  if (!remote.empty() && remote[0] == '[') {
    const std::size_t close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  const std::size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

}  // namespace gateway
}  // namespace vek
