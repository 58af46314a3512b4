// The devices directory fed with the library's texts: state, position in
// decimal degrees, alarm and firmware; pages of a large fleet by state,
// prefix, offset and after; device text that is not UTF-8.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "DeviceDirectory.h"
#include "EventWriter.h"

namespace vek {
namespace gateway {
namespace {

// Builds the text of event 26, which makes a device known and online. The id goes in without
// escaping, so a test can put raw bytes into it. The channel count is a text here but comes out as
// the number 4 on a page.
std::string reg(const std::string& id) {
  return "{\"eventtype\":\"26\",\"deviceid\":\"" + id +
         "\",\"channels\":\"4\",\"type\":\"MDVR\",\"addr\":\"127.0.0.1:5000\",\"desc\":\"register\"}";
}

// Stream counts and the node name are not learned from events but handed in with each page, so
// every test gets 2 streams for BUS002 and node "a". Parsing also proves that the page is valid
// JSON.
nlohmann::json page(const DeviceDirectory& d, const DeviceDirectory::Query& q) {
  return nlohmann::json::parse(d.page(q, {{"BUS002", 2}}, "a").str());
}

TEST(DeviceDirectory, EventsMakeEachDevicesState) {
  DeviceDirectory d;
  d.on_event(22, R"({"eventtype":"22","deviceid":"GHOST","time":"240501 120000","latD":1})");
  EXPECT_FALSE(d.known("GHOST")) << "reports of a device that never registered make no entry";
  d.on_event(26, reg("BUS001").c_str());
  d.on_event(26, reg("BUS002").c_str());
  // The position comes as degrees, minutes and seconds: 13 + 24/60 + 36/3600 = 13.41 for the
  // longitude, and 52 + 30/60 = 52.5 for the latitude.
  d.on_event(22, R"({"eventtype":"22","deviceid":"BUS002","time":"240501 120000","gpsstatus":"A0007",)"
                 R"("lngD":13,"lngM":24,"lngS":36.0,"latD":52,"latM":30,"latS":0.0,"speed":48.1,"direct":126})");
  // An alarm brings a position too. The V at the start of gpsstatus makes it not valid, where the
  // report before had an A, and endflag 0 means that the alarm is still on.
  d.on_event(19, R"({"eventtype":"19","deviceid":"BUS002","alarmtype":"8","desc":"SIM card lost",)"
                 R"("alarmtime":"240501 120005","endflag":"0","gpsstatus":"V0000","lngD":13,"lngM":24,"lngS":36.0,)"
                 R"("latD":52,"latM":30,"latS":36.0,"speed":0,"direct":0})");
  d.on_event(39, R"({"eventtype":"39","deviceid":"BUS002","version":"V2.1"})");
  d.on_event(25, R"({"eventtype":"25","deviceid":"BUS001","desc":"offline"})");
  // A text that can't be read must leave the directory as it was; the totals below still count two
  // devices.
  d.on_event(19, "not json");

  nlohmann::json j = page(d, {});
  ASSERT_EQ(j["devices"].size(), 2u) << j;
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["online"], 1);
  EXPECT_EQ(j["offline"], 1);
  EXPECT_TRUE(j["next"].is_null());
  // Devices come in id order, so BUS001 is first. It stays listed after going offline, and what it
  // never reported is null.
  const nlohmann::json& off = j["devices"][0];
  EXPECT_EQ(off["id"], "BUS001");
  EXPECT_EQ(off["online"], false);
  EXPECT_TRUE(off["position"].is_null());
  EXPECT_TRUE(off["firmware"].is_null());
  const nlohmann::json& bus = j["devices"][1];
  EXPECT_EQ(bus["online"], true);
  EXPECT_EQ(bus["node"], "a");
  EXPECT_EQ(bus["channels"], 4);
  EXPECT_EQ(bus["streams"], 2);
  EXPECT_EQ(bus["firmware"], "V2.1");
  EXPECT_FALSE(bus["since"].get<std::string>().empty());
  // The alarm's position is the last one: 52°30'36" is 52.51.
  EXPECT_DOUBLE_EQ(bus["position"]["lat"].get<double>(), 52.51);
  EXPECT_DOUBLE_EQ(bus["position"]["lng"].get<double>(), 13.41);
  EXPECT_EQ(bus["position"]["valid"], false);
  EXPECT_EQ(bus["alarm"]["desc"], "SIM card lost");
  EXPECT_EQ(bus["alarm"]["ended"], false);
  EXPECT_FALSE(bus.contains("track")) << "a page carries no tracks";

  std::string one;
  ASSERT_TRUE(d.device("BUS002", 0, "", one));
  const nlohmann::json dev = nlohmann::json::parse(one);
  // Both the position report and the alarm added a point, oldest first, so the first point still
  // has 52.5 and speed 48.1.
  ASSERT_EQ(dev["track"].size(), 2u);
  EXPECT_DOUBLE_EQ(dev["track"][0]["lat"].get<double>(), 52.5);
  EXPECT_DOUBLE_EQ(dev["track"][0]["speed"].get<double>(), 48.1);
  EXPECT_EQ(dev["track"][0]["time"], "240501 120000");
  EXPECT_TRUE(dev["node"].is_null());
  EXPECT_FALSE(d.device("NOSUCH", 0, "", one));

  // A long life keeps the last kTrack positions.
  for (int i = 0; i < 40; ++i)
    d.on_event(22, (R"({"eventtype":"22","deviceid":"BUS002","time":"t)" + std::to_string(i) +
                    R"(","latD":1,"lngD":2,"speed":)" + std::to_string(i) + "}")
                       .c_str());
  ASSERT_TRUE(d.device("BUS002", 0, "", one));
  const nlohmann::json track = nlohmann::json::parse(one)["track"];
  // The 2 points from before and the 40 new ones exceed the bound, so the oldest are dropped and
  // the newest, t39, stays at the back.
  ASSERT_EQ(track.size(), DeviceDirectory::kTrack);
  EXPECT_EQ(track.back()["time"], "t39");

  d.all_offline();
  EXPECT_EQ(page(d, {})["online"], 0);
}

TEST(DeviceDirectory, PagesWalkALargeFleetByStateAndPrefix) {
  DeviceDirectory d;
  char id[32];
  // Even numbers become SIM and odd ones BUS, 1250 of each. The five padded digits make the order
  // of the texts the order of the numbers.
  for (int i = 0; i < 2500; ++i) {
    std::snprintf(id, sizeof id, "%s%05d", i % 2 == 0 ? "SIM" : "BUS", i);
    d.on_event(26, reg(id).c_str());
    // Every fifth device goes offline again: 500 in all, 250 of them SIM, which leaves 1000 SIM
    // devices online.
    if (i % 5 == 0) d.on_event(25, ("{\"eventtype\":\"25\",\"deviceid\":\"" + std::string(id) + "\"}").c_str());
  }
  DeviceDirectory::Query q;
  q.prefix = "SIM";
  q.state = DeviceDirectory::Query::State::Online;
  q.limit = 400;
  // 1250 SIM devices, of which every fifth of the fleet went offline: ids
  // divisible by 10.
  std::size_t seen = 0;
  std::string last;
  // With a limit of 400 the walk takes three pages of 400, 400 and 200. The bound of 10 only keeps
  // the test from running on if next never became null.
  for (int pageNo = 0; pageNo < 10; ++pageNo) {
    const nlohmann::json j = page(d, q);
    EXPECT_EQ(j["total"], 1000) << "matches of the whole query, not of the page";
    // Unlike total, the online count is for the whole fleet and ignores the prefix: 2500 less 500.
    EXPECT_EQ(j["online"], 2000);
    for (const nlohmann::json& dev : j["devices"]) {
      EXPECT_EQ(dev["id"].get<std::string>().compare(0, 3, "SIM"), 0);
      EXPECT_EQ(dev["online"], true);
      // Strictly greater than the last id, also across pages, so a device repeated where two pages
      // meet would fail here.
      EXPECT_GT(dev["id"].get<std::string>(), last) << "in id order, no repeats";
      last = dev["id"].get<std::string>();
      ++seen;
    }
    if (j["next"].is_null()) break;
    // The page's next value goes back unchanged as after, and the following page starts behind it.
    q.after = j["next"].get<std::string>();
  }
  EXPECT_EQ(seen, 1000u);

  // Offsets count within the query; a limit is capped.
  DeviceDirectory::Query o;
  o.state = DeviceDirectory::Query::State::Offline;
  // 500 devices are offline, so skipping 498 leaves two. BUS ids sort before SIM ids, which makes
  // the last one SIM02490, the highest multiple of 10 below 2500.
  o.offset = 498;
  o.limit = 5000;
  nlohmann::json j = page(d, o);
  EXPECT_EQ(j["total"], 500);
  EXPECT_EQ(j["limit"], static_cast<int>(DeviceDirectory::kMaxPage));
  ASSERT_EQ(j["devices"].size(), 2u);
  EXPECT_EQ(j["devices"][1]["id"], "SIM02490");
  // An offset past the end gives an empty page, not an error.
  o.offset = 600;
  EXPECT_EQ(page(d, o)["devices"].size(), 0u);
  DeviceDirectory::Query none;
  none.prefix = "ZZZ";
  EXPECT_EQ(page(d, none)["total"], 0);
}

TEST(DeviceDirectory, TextThatIsNotUtf8BecomesValidJson) {
  // Valid text passes unchanged. Otherwise each bad byte becomes one replacement character, so the
  // three bytes of a surrogate give three and the two of a cut sequence give two.
  EXPECT_EQ(utf8_clean("plain"), "plain");
  EXPECT_EQ(utf8_clean("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(utf8_clean("\xb1\xb1\xbe\xa9"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // GBK
  EXPECT_EQ(utf8_clean("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");                // overlong '/'
  EXPECT_EQ(utf8_clean("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_clean("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");                // cut short

  DeviceDirectory d;
  // The same raw id comes in both events and has to lead to one entry, so the alarm lands on the
  // device that registered; the page shows the cleaned id.
  d.on_event(26, reg("BUS\xb1").c_str());
  d.on_event(19, "{\"eventtype\":\"19\",\"deviceid\":\"BUS\xb1\",\"desc\":\"\xbe\xaf\xb1\xa8\"}");
  const nlohmann::json j = page(d, {});
  ASSERT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["devices"][0]["id"], "BUS\xEF\xBF\xBD");
  EXPECT_EQ(j["devices"][0]["alarm"]["desc"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}


// The directory reads the texts it keeps once and tells the writer whether
// each is one JSON object: its verdict is the writer's own check's, on both
// of its readers (texts with a \u escape take the other one).
TEST(DeviceDirectory, ItsVerdictOnATextIsTheWritersCheck) {
  // The mix has valid objects with and without escapes, bad UTF-8, lone surrogates, text after the
  // object, JSON that is not an object, and texts that are no JSON at all.
  const char* const texts[] = {
      R"({"eventtype":"22","deviceid":"BUS1","latD":51,"latM":30.5,"speed":12})",
      " \t\r\n{\"deviceid\":\"BUS1\"} \n",
      R"({"deviceid":"BUS\u00e9","desc":"\u0041"})",
      R"({"deviceid":"BUS1","desc":"\ud83d\ude00"})",
      R"({"deviceid":"BUS1","desc":"\udc00"})",        // a lone surrogate
      R"({"deviceid":"BUS1","desc":"\ud800"})",
      "{\"deviceid\":\"BUS\xe9\"}",                     // not UTF-8
      "{\"deviceid\":\"BUS\xc0\xaf\"}",                 // overlong
      R"({"deviceid":"BUS1"} trailing)",
      R"({"deviceid":"BUS1"}{})",
      R"({"deviceid":"BUS\u0041"} trailing)",
      R"(["deviceid","BUS1"])",
      R"("deviceid")",
      R"({"deviceid":"BUS1",})",
      R"({"deviceid":"BUS1","n":123456789012345678901234567890})",
      R"({"deviceid":"BUS1","n":NaN})",
      "",
      "not json",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    DeviceDirectory d;
    const DeviceDirectory::Text verdict = d.on_event(26, text);
    // Event 26 is one the directory reads, so it must give a verdict even on an empty text.
    ASSERT_NE(verdict, DeviceDirectory::Text::NotRead);
    // The library's accept also takes arrays and plain strings, so the first character that isn't
    // white space must be an opening brace as well. For the empty text both searches find nothing
    // and are equal, but accept already says no.
    EXPECT_EQ(verdict == DeviceDirectory::Text::Object, nlohmann::json::accept(text) &&
                                                            std::string(text).find('{') ==
                                                                std::string(text).find_first_not_of(" \t\r\n"));
    EXPECT_EQ(verdict == DeviceDirectory::Text::Object, is_json_object(text));
  }
  DeviceDirectory d;
  // The directory doesn't read event 34, so it gives no verdict, even though the text is a valid
  // object; NotRead must not be taken for a bad text.
  EXPECT_EQ(d.on_event(34, "{}"), DeviceDirectory::Text::NotRead);
}

}  // namespace
}  // namespace gateway
}  // namespace vek
