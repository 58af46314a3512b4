#pragma once
// vek::gateway::Users: the logins of the HTTP API and console, from the
// file --users names. A line per user:
//
//   NAME ROLE sha256:SALT:HASH
//
// NAME letters, digits, '-' and '_' (1 to 32); ROLE "viewer" or
// "operator"; SALT 16 random bytes and HASH the SHA-256 of SALT and the
// token's secret, both in hex. Blank lines and lines starting with '#' are
// skipped. The file holds no secret: a token is shown once, when
// `devlink-gateway adduser FILE NAME ROLE` makes it, and never again.
//
// A token is "NAME.SECRET", SECRET 32 random bytes in unpadded base64url;
// the name finds the user, the secret is hashed with the user's salt and
// compared in constant time. Tokens are random, not chosen passwords, so
// one salted hash is as strong as the secret's 256 bits.
//
// LoginLimiter counts failed logins by client address: after kMaxFailures
// within kWindow the address is refused (429) until kBlockFor has passed
// since its last failure. Times are given by the caller (the clock seam).
//
// Thread safety: a loaded Users is read-only (any thread); LoginLimiter
// has a lock of its own.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CommandTable.h"

namespace vek {
namespace gateway {

struct User {
  std::string name;
  Role role = Role::Viewer;
  std::string salt;  // hex
  std::string hash;  // hex
};

class Users {
 public:
  // Reads `path`; false with `error` naming the file and line.
  bool load(const std::string& path, std::string& error);
  bool empty() const { return m_users.empty(); }
  std::size_t size() const { return m_users.size(); }

  enum class Verdict { Ok, Malformed, UnknownUser, WrongSecret };
  // Checks a presented token; `user` gets the login on Ok, `name` the name
  // part of a well-formed token (for the log; never the secret).
  Verdict check(const std::string& token, User& user, std::string& name) const;

  // Adds NAME with ROLE to the file at `path` (made 0600 when missing; a
  // line of the same name is replaced, so its old token stops working).
  // True with the new token, or false with `error`.
  static bool add_user(const std::string& path, const std::string& name, const std::string& role,
                       std::string& token, std::string& error);
  static bool valid_name(const std::string& name);

 private:
  std::map<std::string, User> m_users;
};

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kBlockFor{60};
  static constexpr std::size_t kMaxAddresses = 10000;  // remembered at once

  // True when `address` may try now; `retryAfter` gets the seconds to wait when not.
  bool allowed(const std::string& address, Clock::time_point now, long long& retryAfter);
  // Counts a failure; returns the address's failures within the window.
  int failed(const std::string& address, Clock::time_point now);
  void succeeded(const std::string& address);

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
  };
  std::mutex m_lock;
  std::map<std::string, Entry> m_entries;  // guarded by m_lock
};

// The address of "ADDR:PORT" ("[::1]:PORT" for IPv6).
std::string address_of(const std::string& remote);

}  // namespace gateway
}  // namespace vek
