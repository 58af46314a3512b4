// The API's access and routing without a socket: no login, a wrong token,
// a viewer pressing an operator's command, the console's cookie (and its
// header for changes), the failed-login block and its log line; fields to
// words and results back, jobs answering 202.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "HttpApi.h"
#include "json_check.h"

namespace vek {
namespace gateway {
namespace {

// Drives HttpApi without a socket: a test fills an ApiRequest by hand, passes it to authenticate()
// or to one handler, and checks the ApiAnswer. call() gives the handler a callback and then lets
// drain() play the input thread, running what the inbox holds against a table of three small
// commands, so an answer that waits for the inbox has come when call() returns. The fixture holds
// the users, inbox, jobs, writer and table that the API reaches by raw pointer. Time goes in as
// m_now, so session ends and login blocks need no sleeping.
class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/httpapi_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array, not
    // a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    std::string error;
    // add_user hands the new token back in its fourth argument, here and on the next line. The
    // tests log in with these two.
    ASSERT_TRUE(Users::add_user(m_dir + "/users", "op", "operator", m_op, error)) << error;
    ASSERT_TRUE(Users::add_user(m_dir + "/users", "view", "viewer", m_view, error)) << error;
    ASSERT_TRUE(m_users.load(m_dir + "/users", error)) << error;
    // The two numbers bound the words a command takes: ptz exactly the five of its form below,
    // upgrade two, or three with a version. Each command echoes a little of its input, so a test
    // can see which words reached it.
    m_table = {{"devices", "", "", 0, 5, [](const Words& a, Outcome& out) { out.fields.number("words", a.size()); }},
               {"ptz", "", "", 5, 5, [](const Words& a, Outcome& out) { out.fields.text("deviceid", a[0]); }},
               {"upgrade", "", "", 2, 3,
                [](const Words& a, Outcome& out) {
                  out.fields.raw("started", "[{\"deviceid\":\"" + a[0] + "\",\"handle\":\"h7\"}]");
                }}};
    // Only this command is opened to viewers. The other two keep the default role, and the first
    // test sees ptz refused to a viewer because of it.
    m_table[0].role = Role::Viewer;
    m_table[1].form = "ID channel cmd speed param";
    m_table[2].form = "ID file [version]";
    m_table[2].job = true;
    m_log = std::tmpfile();
    m_writer.reset(new EventWriter(m_log));
    HttpApi::Parts p;
    p.users = &m_users;
    p.inbox = &m_inbox;
    p.jobs = &m_jobs;
    p.writer = m_writer.get();
    p.table = &m_table;
    // BUS1 is the only device there is, so any other id in a path must give a 404.
    p.deviceKnown = [](const std::string& id) { return id == "BUS1"; };
    m_api.reset(new HttpApi(p));
  }
  void TearDown() override {
    // The writer goes first because it writes to m_log. The log test has closed it once already,
    // so a second close has to do no harm.
    m_writer->close();
    std::fclose(m_log);
    EXPECT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
  }
  ApiRequest request(const std::string& method, const std::string& token) {
    ApiRequest r;
    r.method = method;
    r.remote = "127.0.0.1:40000";
    // An empty token leaves the header out altogether, which is how the tests send a request
    // without a login.
    if (!token.empty()) r.authorization = "Bearer " + token;
    return r;
  }
  // Runs what the inbox holds as the input thread would.
  void drain() {
    for (CommandInbox::Item& i : m_inbox.take()) {
      const LineResult r = run_command_words(m_table, i.words, i.caller, FileResolver());
      i.sink(r);
    }
  }
  ApiAnswer call(const std::function<void(const ApiReply&)>& f) {
    ApiAnswer got;
    // No handler answers with status 0, so a 0 left here shows that the callback never ran. The
    // callback refers to this local and must not be called after call() has returned.
    got.status = 0;
    f([&got](ApiAnswer a) { got = std::move(a); });
    drain();
    return got;
  }
  std::string header(const ApiAnswer& a, const std::string& name) {
    for (const auto& h : a.headers)
      if (h.first == name) return h.second;
    return std::string();
  }

  std::string m_dir, m_op, m_view;
  Users m_users;
  CommandInbox m_inbox;
  Jobs m_jobs;
  std::vector<Command> m_table;
  std::FILE* m_log = nullptr;
  std::unique_ptr<EventWriter> m_writer;
  std::unique_ptr<HttpApi> m_api;
  HttpApi::Clock::time_point m_now = HttpApi::Clock::now();
};

TEST_F(ApiFixture, LoginsRolesAndTheConsolesCookie) {
  Caller c;
  ApiAnswer denial;
  EXPECT_FALSE(m_api->authenticate(request("GET", ""), c, denial, m_now));
  EXPECT_EQ(denial.status, 401);
  // compare() with a length also works on the empty string header() gives for a missing header, so
  // that case fails the check instead of throwing.
  EXPECT_EQ(header(denial, "WWW-Authenticate").compare(0, 6, "Bearer"), 0);
  ApiRequest basic = request("GET", "");
  basic.authorization = "Basic b3A6eA==";
  EXPECT_FALSE(m_api->authenticate(basic, c, denial, m_now));
  EXPECT_EQ(denial.status, 401);
  EXPECT_FALSE(m_api->authenticate(request("GET", m_op + "x"), c, denial, m_now));
  EXPECT_EQ(denial.status, 401);
  ASSERT_TRUE(m_api->authenticate(request("GET", m_view), c, denial, m_now));
  EXPECT_EQ(c.role, Role::Viewer);
  EXPECT_EQ(c.user, "view");
  EXPECT_EQ(c.origin, Origin::Http);

  // A viewer may list, not steer.
  ApiRequest ptz = request("POST", m_view);
  // The caller c still holds the viewer from the last successful authenticate(). The handlers take
  // the role from it, not from the request's token.
  ptz.params = {"BUS1", "ptz"};
  ptz.body = R"({"channel":1,"cmd":3,"speed":5,"param":0})";
  ApiAnswer a = call([&](const ApiReply& r) { m_api->device_command(ptz, c, r); });
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_NE(a.body.find("needs the role operator"), std::string::npos) << a.body;
  a = call([&](const ApiReply& r) { m_api->devices(request("GET", m_view), c, r); });
  EXPECT_EQ(a.status, 200) << a.body;

  // The console logs in with the token and gets a cookie.
  ApiRequest login = request("POST", "");
  login.body = "{\"token\":\"" + m_op + "\"}";
  a = call([&](const ApiReply& r) { m_api->login(login, r, m_now); });
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string cookie = header(a, "Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "not over plain HTTP";
  ApiRequest withCookie = request("GET", "");
  // Only the name=value pair goes back, as a browser would send it, and behind another cookie, so
  // the session must be found anywhere in the header.
  withCookie.cookie = "other=1; " + cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(m_api->authenticate(withCookie, c, denial, m_now));
  EXPECT_EQ(c.role, Role::Operator);
  withCookie.method = "POST";
  EXPECT_FALSE(m_api->authenticate(withCookie, c, denial, m_now)) << "a change needs the console's header";
  EXPECT_EQ(denial.status, 403);
  withCookie.consoleHeader = "1";
  EXPECT_TRUE(m_api->authenticate(withCookie, c, denial, m_now));
  // The end is not part of the session: at exactly kSessionLife after the login it is already
  // over.
  EXPECT_FALSE(m_api->authenticate(withCookie, c, denial, m_now + HttpApi::kSessionLife)) << "sessions end";
  call([&](const ApiReply& r) { m_api->logout(withCookie, r); });
  EXPECT_FALSE(m_api->authenticate(withCookie, c, denial, m_now));
  ApiRequest tls = login;
  tls.tls = true;
  a = call([&](const ApiReply& r) { m_api->login(tls, r, m_now); });
  EXPECT_NE(header(a, "Set-Cookie").find("; Secure"), std::string::npos);
}

TEST_F(ApiFixture, FailedLoginsAreLoggedWithoutTheSecretAndBlockTheAddress) {
  Caller c;
  ApiAnswer denial;
  // A token starts with the user's name and a dot. That name is what the log may show; the 43
  // letters stand for the secret and are searched for below.
  const std::string wrong = "op." + std::string(43, 'A');
  // The last allowed failure is still answered 401. The block shows from the next request on.
  for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    EXPECT_FALSE(m_api->authenticate(request("GET", wrong), c, denial, m_now));
    EXPECT_EQ(denial.status, 401);
  }
  // Now even the right token waits.
  EXPECT_FALSE(m_api->authenticate(request("GET", m_op), c, denial, m_now));
  EXPECT_EQ(denial.status, 429);
  EXPECT_FALSE(header(denial, "Retry-After").empty());
  ApiRequest login = request("POST", "");
  login.body = "{\"token\":\"" + m_op + "\"}";
  EXPECT_EQ(call([&](const ApiReply& r) { m_api->login(login, r, m_now); }).status, 429);
  ApiRequest other = request("GET", m_op);
  other.remote = "127.0.0.2:1";
  EXPECT_TRUE(m_api->authenticate(other, c, denial, m_now));
  EXPECT_TRUE(m_api->authenticate(request("GET", m_op), c, denial, m_now + std::chrono::seconds(61)));

  // Closing the writer before reading makes sure that its lines are in the file.
  m_writer->close();
  int lines = 0;
  for (const nlohmann::json& j : vek::testsupport::json_lines_of(m_log)) {
    if (!j.contains("http")) continue;
    ++lines;
    EXPECT_EQ(j["http"], "login failed");
    EXPECT_EQ(j["addr"], "127.0.0.1");
    EXPECT_EQ(j["user"], "op");
    EXPECT_EQ(j["reason"], "wrong token");
    EXPECT_EQ(j.dump().find(std::string(43, 'A')), std::string::npos) << "no secret in the log";
  }
  // The two blocked tries, one by header and one by login(), wrote no line, so the count stays at
  // the limit.
  EXPECT_EQ(lines, LoginLimiter::kMaxFailures);
}

TEST_F(ApiFixture, CommandsRunThroughTheTableAndLongWorkIsAJob) {
  // The caller is made by hand, so these checks do not depend on authenticate().
  Caller op;
  op.origin = Origin::Http;
  op.role = Role::Operator;
  op.user = "op";
  ApiRequest r = request("POST", m_op);
  r.params = {"BUS1", "ptz"};
  r.body = R"({"channel":1,"cmd":3,"speed":5,"param":0})";
  ApiAnswer a = call([&](const ApiReply& reply) { m_api->device_command(r, op, reply); });
  EXPECT_EQ(a.status, 200) << a.body;
  // Comparing parsed JSON leaves the order of the fields and the spacing free.
  EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json::parse(R"({"cmd":"ptz","ok":true,"deviceid":"BUS1"})"));
  r.params = {"NOSUCH", "ptz"};
  EXPECT_EQ(call([&](const ApiReply& reply) { m_api->device_command(r, op, reply); }).status, 404);
  // devices is in the table and BUS1 is known, yet a command whose form does not start with an ID
  // is not reachable under a device.
  r.params = {"BUS1", "devices"};
  EXPECT_EQ(call([&](const ApiReply& reply) { m_api->device_command(r, op, reply); }).status, 404)
      << "not a device command";
  r.params = {"BUS1", "ptz"};
  // A field the form does not name is refused, not ignored, so a misspelt one cannot pass
  // unnoticed.
  r.body = R"({"channel":1,"cmd":3,"speed":5,"param":0,"extra":1})";
  EXPECT_EQ(call([&](const ApiReply& reply) { m_api->device_command(r, op, reply); }).status, 400);
  r.params = {"BUS1", "upgrade"};
  // The optional version is left out: BUS1 and fw.bin make two words, the least upgrade takes.
  r.body = R"({"file":"fw.bin"})";
  a = call([&](const ApiReply& reply) { m_api->device_command(r, op, reply); });
  EXPECT_EQ(a.status, 202) << a.body;
  const nlohmann::json j = nlohmann::json::parse(a.body);
  // The fixture's Jobs is new for each test, so the first job is j1. The request below asks for it
  // by that name.
  ASSERT_EQ(j["job"], "j1") << a.body;
  ApiRequest job = request("GET", m_op);
  job.params = {"j1"};
  a = call([&](const ApiReply& reply) { m_api->job(job, op, reply); });
  EXPECT_EQ(nlohmann::json::parse(a.body)["job"]["parts"][0]["handle"], "h7") << a.body;

  ApiRequest list = request("GET", m_op);
  list.query = "state=online&limit=5";
  a = call([&](const ApiReply& reply) { m_api->devices(list, op, reply); });
  // Each pair of the query becomes one word, so two pairs give 2.
  EXPECT_EQ(nlohmann::json::parse(a.body)["words"], 2);
  list.query = "sort=id";
  EXPECT_EQ(call([&](const ApiReply& reply) { m_api->devices(list, op, reply); }).status, 400);

  // The event stream's start: the header, else the query, else now.
  EventHistory::Filter f;
  // A start value that no request here names, so the 41 below must come from the header.
  std::uint64_t after = 99;
  ApiAnswer denial;
  ApiRequest ev = request("GET", m_op);
  ev.query = "device=BUS1&type=26&type=19";
  ev.lastEventId = "41";
  ASSERT_TRUE(m_api->event_filter(ev, f, after, denial));
  EXPECT_EQ(after, 41u);
  EXPECT_EQ(f.types.size(), 2u);
  // An id that is not a number is an error; it does not fall back to the query or to now.
  ev.lastEventId = "x";
  EXPECT_FALSE(m_api->event_filter(ev, f, after, denial));
  EXPECT_EQ(denial.status, 400);
}

}  // namespace
}  // namespace gateway
}  // namespace vek
