// How every kind of media link counts its end by the server: before the
// answer as rejected, after it as a server close of its kind (a search
// counts none), and never as the other; the link stops counting as open.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "MediaClip.h"
#include "RecordCatalogue.h"
#include "SimTestSupport.h"
#include "WireServer.h"
#include "codec/media_packet.h"
#include "codec/str_format.h"

namespace vek {
namespace simtest {
namespace {

constexpr Millis kLimit{5000};
using Counter = sim::DeviceCounters::Counter;
using Active = std::atomic<std::uint32_t>;

struct LinkCase {
  const char* name;
  const char* request;  // %u: the media port
  const char* registration;
  std::string answer;  // everything the server answers the registration with
  Active sim::DeviceCounters::*active;
  Counter sim::DeviceCounters::*rejected;
  Counter sim::DeviceCounters::*serverCloses;  // nullptr: a search counts none
};

std::string unit(unsigned type) { return vek::media::packet(type, std::string(8, '\0')); }

sim::FleetConfig with_everything(sim::FleetConfig f) {
  f.device.commands = sim::CommandTable::with_media();
  sim::MediaConfig& m = f.device.media;
  m.clip = std::make_shared<const sim::MediaClip>(
      sim::MediaClip::from_frames({std::string(1000, 'a'), std::string(2001, 'b')}, 25));
  m.frameRate = 1;  // a replay still plays when the server closes it
  m.picture = std::make_shared<const std::string>(50000, 'p');
  m.downloadRate = 1000;  // a download still sends when the server closes it
  auto catalogue = std::make_shared<sim::RecordCatalogue>();
  sim::Recording r;
  r.name = "rec-1";
  catalogue->add(r);
  m.recordings = catalogue;
  f.device.talk.audio = std::make_shared<const std::string>(3200, '\x55');
  return f;
}

TEST(LinkEndings, ServerEndBeforeTheAnswerIsRejectedAfterItAServerClose) {
  using C = sim::DeviceCounters;
  const LinkCase cases[] = {
      {"live", ",1,C508,T001,,240101 120000,S1,1,0,0,0,127.0.0.1,%u,", "V102", unit(0x6000), &C::media_active,
       &C::media_rejected, &C::media_server_closes},
      {"capture", ",1,C510,T001,,240101 120000,S1,0,127.0.0.1,%u,", "V107", unit(0x6005), &C::media_active,
       &C::media_rejected, &C::media_server_closes},
      {"search", ",1,C701,T001,,240101 120000,S1,240101 000000,240101 235959,0,0,127.0.0.1,%u,", "V108",
       unit(0x6000), &C::record_active, &C::record_rejected, nullptr},
      {"replay", ",1,C703,T001,,240101 120000,S1,rec-1,0,0,0,0,127.0.0.1,%u,", "V104", unit(0x6000),
       &C::record_active, &C::record_rejected, &C::replay_server_closes},
      {"talk", ",1,C550,T001,,240101 120000,S1,1,,1,0,127.0.0.1,%u,", "V105", unit(0x6005) + unit(0x6401),
       &C::talk_active, &C::talk_rejected, &C::talk_server_closes},
      {"download", ",1,C702,T001,,240101 120000,S1,1,0,100,127.0.0.1,%u,file-1,", "V103", unit(0x6005),
       &C::download_active, &C::download_rejected, &C::download_server_closes},
  };
  const Counter C::*const everyServerClose[] = {&C::media_server_closes, &C::replay_server_closes,
                                                &C::talk_server_closes, &C::download_server_closes};
  for (const LinkCase& k : cases) {
    for (const bool answered : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (answered ? ", answered" : ", unanswered"));
      WireServer server;
      WireServer media;
      sim::Fleet fleet(with_everything(quiet_fleet(server.endpoint())));
      fleet.start();
      WireConnection c = server.accept(kLimit);
      ASSERT_FALSE(c.answer_registration(kLimit).empty());
      ASSERT_TRUE(c.write(text_packet(vek::str_format(k.request, static_cast<unsigned>(media.endpoint().port())))));
      WireConnection m = media.accept(kLimit);
      ASSERT_TRUE(m.valid());
      ASSERT_FALSE(m.next_packet(k.registration, kLimit).empty());
      const C& n = fleet.devices()[0]->counters();
      if (answered) {
        ASSERT_TRUE(m.write(k.answer));
        ASSERT_TRUE(m.read_more(kLimit)) << "the link sends once answered";
      }
      EXPECT_EQ((n.*k.active).load(), 1u);
      m.close();
      ASSERT_TRUE(wait_until([&] { return (n.*k.active).load() == 0; }));
      EXPECT_EQ(count(n.*k.rejected), answered ? 0u : 1u);
      for (const auto other : everyServerClose)
        EXPECT_EQ(count(n.*other), answered && other == k.serverCloses ? 1u : 0u);
      EXPECT_EQ(count(n.bad_streams), 0u);
      fleet.stop(Millis(0));
    }
  }
}

}  // namespace
}  // namespace simtest
}  // namespace vek
