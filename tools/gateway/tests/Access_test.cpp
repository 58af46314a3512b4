// Logins: adduser writes a file that holds no secret and whose token
// works once loaded; wrong, unknown and malformed tokens fail; a second
// adduser of a name replaces its token; failed logins block an address
// for a while (the clock given).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Users.h"

namespace vek {
namespace gateway {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Users, AddedTokensWorkAndTheFileHoldsNoSecret) {
  char tmpl[] = "/tmp/users_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/users";
  std::string alice, bob, error;
  ASSERT_TRUE(Users::add_user(path, "alice", "operator", alice, error)) << error;
  ASSERT_TRUE(Users::add_user(path, "bob", "viewer", bob, error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file is the service's alone";
  const std::string file = read_all(path);
  EXPECT_EQ(file.find(alice.substr(6)), std::string::npos) << "no secret in the file";
  EXPECT_EQ(alice.compare(0, 6, "alice."), 0);
  EXPECT_EQ(alice.size(), 6u + 43u) << "32 random bytes, base64url";

  Users users;
  ASSERT_TRUE(users.load(path, error)) << error;
  EXPECT_EQ(users.size(), 2u);
  User u;
  std::string name;
  EXPECT_EQ(users.check(alice, u, name), Users::Verdict::Ok);
  EXPECT_EQ(u.name, "alice");
  EXPECT_EQ(u.role, Role::Operator);
  EXPECT_EQ(users.check(bob, u, name), Users::Verdict::Ok);
  EXPECT_EQ(u.role, Role::Viewer);
  std::string wrong = alice;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const struct {
    std::string token;
    Users::Verdict verdict;
    const char* name;
  } cases[] = {
      {wrong, Users::Verdict::WrongSecret, "alice"},
      {"alice." + bob.substr(4), Users::Verdict::WrongSecret, "alice"},  // bob's secret under alice's name
      {"carol" + alice.substr(5), Users::Verdict::UnknownUser, "carol"},
      {alice.substr(6), Users::Verdict::Malformed, ""},
      {"alice.", Users::Verdict::Malformed, ""},
      {"al ice.x", Users::Verdict::Malformed, ""},
      {"", Users::Verdict::Malformed, ""},
      {"alice." + std::string(300, 'x'), Users::Verdict::Malformed, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(users.check(c.token, u, name), c.verdict) << c.token;
    EXPECT_EQ(name, c.name) << c.token;
  }

  // A new token for alice: the old one stops working, bob's does not.
  std::string alice2;
  ASSERT_TRUE(Users::add_user(path, "alice", "viewer", alice2, error)) << error;
  ASSERT_TRUE(users.load(path, error)) << error;
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(users.check(alice, u, name), Users::Verdict::WrongSecret);
  EXPECT_EQ(users.check(alice2, u, name), Users::Verdict::Ok);
  EXPECT_EQ(u.role, Role::Viewer);
  EXPECT_EQ(users.check(bob, u, name), Users::Verdict::Ok);

  EXPECT_FALSE(Users::add_user(path, "a b", "viewer", alice2, error));
  EXPECT_FALSE(Users::add_user(path, "dave", "admin", alice2, error));
  EXPECT_NE(error.find("viewer or operator"), std::string::npos) << error;
  // A file that is not a users file is refused with its line.
  std::ofstream(path, std::ios::app) << "eve operator plaintext-token\n";
  EXPECT_FALSE(users.load(path, error));
  EXPECT_NE(error.find(":4:"), std::string::npos) << error;
  EXPECT_EQ(std::system(("rm -rf '" + std::string(tmpl) + "'").c_str()), 0);
}

TEST(LoginLimiter, FailuresBlockAnAddressForAWhile) {
  LoginLimiter l;
  const auto t0 = LoginLimiter::Clock::time_point() + std::chrono::hours(1);
  long long retry = 0;
  for (int i = 1; i < LoginLimiter::kMaxFailures; ++i) {
    EXPECT_TRUE(l.allowed("10.0.0.1", t0, retry));
    EXPECT_EQ(l.failed("10.0.0.1", t0 + std::chrono::seconds(i)), i);
  }
  EXPECT_TRUE(l.allowed("10.0.0.1", t0 + std::chrono::seconds(5), retry));
  l.failed("10.0.0.1", t0 + std::chrono::seconds(5));
  EXPECT_FALSE(l.allowed("10.0.0.1", t0 + std::chrono::seconds(6), retry));
  EXPECT_EQ(retry, 60) << "counted from the last failure";
  EXPECT_TRUE(l.allowed("10.0.0.2", t0 + std::chrono::seconds(6), retry)) << "other addresses are not blocked";
  EXPECT_TRUE(l.allowed("10.0.0.1", t0 + std::chrono::seconds(66), retry)) << "the block ends";

  // Failures spread wider than the window never add up to a block.
  LoginLimiter slow;
  for (int i = 0; i < 20; ++i) {
    const auto t = t0 + std::chrono::seconds(i * 20);
    EXPECT_TRUE(slow.allowed("10.0.0.3", t, retry)) << i;
    EXPECT_LE(slow.failed("10.0.0.3", t), 4);
  }
  // A success forgets the failures.
  l.failed("10.0.0.4", t0);
  l.succeeded("10.0.0.4");
  EXPECT_EQ(l.failed("10.0.0.4", t0), 1);

  EXPECT_EQ(address_of("127.0.0.1:5555"), "127.0.0.1");
  EXPECT_EQ(address_of("[::1]:5555"), "::1");
}

}  // namespace
}  // namespace gateway
}  // namespace vek
