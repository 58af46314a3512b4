// devlink-sim's command line: the defaults a bare command gets, and a table
// of bad command lines with the error each must give.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimOptions.h"

namespace vek {
namespace sim {
namespace {

// Runs parse_sim_options on whole command lines and checks the result, the settings and the
// message. parse() supplies the program name and the pointer array, so each test lists only the
// options. Accepted lines are run one after another on the same SimOptions, so a default checked
// later also shows that an earlier line left nothing behind. Refused lines stand in tables, each
// with a piece of the message it must give.
ParseResult parse(std::vector<std::string> args, SimOptions& o, std::string& message) {
  // Has to come before the pointers are taken, since inserting moves the strings they would point
  // to.
  args.insert(args.begin(), "devlink-sim");
  std::vector<const char*> argv;
  // The pointers stay valid for the call because `args` is this function's own copy. No null
  // pointer ends the array, so argc alone gives its length.
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_sim_options(static_cast<int>(argv.size()), argv.data(), o, message);
}

TEST(SimOptions, ServerAndDevicesAreEnough) {
  SimOptions o;
  std::string m;
  // ASSERT, not EXPECT: after a refused line the settings below would mean nothing. The message is
  // printed to tell why it was refused.
  ASSERT_EQ(parse({"--server", "127.0.0.1:6688", "--devices", "3"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.serverHost, "127.0.0.1");
  EXPECT_EQ(o.serverPort, 6688);
  // Three devices without --ids get the prefix SIM and numbers from 1, padded with zeros to six
  // digits.
  EXPECT_EQ(o.ids, (std::vector<std::string>{"SIM000001", "SIM000002", "SIM000003"}));
  EXPECT_EQ(o.registration.command, 101);
  EXPECT_EQ(o.registration.channels, 4);
  EXPECT_EQ(o.timings.heartbeat, Millis(10000));
  EXPECT_EQ(o.timings.alarmInterval, Millis(60000));
  EXPECT_FALSE(o.alarms.empty());
  EXPECT_TRUE(o.sources.empty()) << "automatic";
  EXPECT_EQ(o.durationSeconds, 0);
  EXPECT_EQ(o.answerDelay, Millis(0)) << "answers at once";
  EXPECT_EQ(o.serialInterval, Millis(0)) << "no serial data of the devices' own";

  // The same `o` again, now with nearly every default replaced. --devices is left out, so the
  // count has to come from the ids.
  ASSERT_EQ(parse({"-s", "[::1]:7000", "--ids", "BUS1,BUS2", "--heartbeat", "0.05", "--alarms", "obd:3,adas",
                   "--source", "127.0.0.2-127.0.0.4,127.0.0.9", "--register-cmd", "99", "--type", ""},
                  o, m),
            ParseResult::Run)
      << m;
  // The brackets only keep the address apart from the port and are not part of the host.
  EXPECT_EQ(o.serverHost, "::1");
  EXPECT_EQ(o.devices, 2);
  // Seconds on the command line become milliseconds: 0.05 s is 50 ms.
  EXPECT_EQ(o.timings.heartbeat, Millis(50));
  // The three cases of a weight: given as 3, left out and so 1, and a kind that is not listed and
  // so 0.
  EXPECT_EQ(o.alarms.weight(AlarmKind::Obd), 3);
  EXPECT_EQ(o.alarms.weight(AlarmKind::AdasCustom), 1);
  EXPECT_EQ(o.alarms.weight(AlarmKind::Io), 0);
  // A range includes both ends: .2, .3 and .4, then the single .9, make four addresses. Index 2 is
  // therefore the last one of the range.
  ASSERT_EQ(o.sources.size(), 4u);
  EXPECT_EQ(o.sources[2].to_string(), "127.0.0.4");
  // An empty type is a valid value and must arrive as such, not as a default.
  EXPECT_EQ(o.registration.type, "");

  EXPECT_TRUE(o.clipPath.empty());
  // Any rate below 0 stands for the clip's own, so the test asks for the sign and not for -1.
  EXPECT_LT(o.frameRate, 0) << "the clip's own rate";
  EXPECT_FALSE(o.stampSendTime) << "first + n x interval unless asked";

  // Media: a rate, or as fast as possible.
  ASSERT_EQ(parse({"--server", "h:1", "--clip", "c.h264", "--picture", "p.jpg", "--frame-rate", "12.5",
                   "--max-links", "3", "--snap-chunk", "4096", "--send-buffer", "262144", "--clip-passes", "2",
                   "--media-fault", "close-early", "--stamp-send-time"},
                  o, m),
            ParseResult::Run)
      << m;
  EXPECT_EQ(o.clipPath, "c.h264");
  EXPECT_EQ(o.picturePath, "p.jpg");
  // 12.5 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(o.frameRate, 12.5);
  EXPECT_EQ(o.maxLinks, 3);
  EXPECT_EQ(o.snapChunk, 4096);
  EXPECT_EQ(o.sendBuffer, 262144);
  EXPECT_EQ(o.clipPasses, 2);
  EXPECT_EQ(o.mediaFault, vek::sim::MediaFault::CloseEarly);
  EXPECT_TRUE(o.stampSendTime);
  ASSERT_EQ(parse({"--server", "h:1", "--frame-rate", "max"}, o, m), ParseResult::Run) << m;
  // "max" is stored as 0, in place of the 12.5 from the line before. A literal 0 on the command
  // line is refused, as the table of bad lines shows.
  EXPECT_EQ(o.frameRate, 0);
  EXPECT_TRUE(o.recordingsPath.empty());
  EXPECT_FALSE(o.recordingsDayGiven) << "generated for the day the run starts";

  // Recordings: a file, or the day of the generated ones.
  ASSERT_EQ(parse({"--server", "h:1", "--recordings", "r.txt"}, o, m), ParseResult::Run) << m;
  EXPECT_EQ(o.recordingsPath, "r.txt");
  // A leap day, which exists in 2024; the table of bad lines has the same day in 2023, which must
  // be refused.
  ASSERT_EQ(parse({"--server", "h:1", "--recordings-day", "20240229"}, o, m), ParseResult::Run) << m;
  EXPECT_TRUE(o.recordingsDayGiven);
  EXPECT_EQ(o.recordingsDay.month, 2);
  EXPECT_EQ(o.recordingsDay.day, 29);

  // Downloads: the file size, chunk and pace; and what a file hashes to,
  // without a server.
  ASSERT_EQ(parse({"--server", "h:1", "--file-size", "5242880", "--download-chunk", "65536", "--download-rate",
                   "1e6"},
                  o, m),
            ParseResult::Run)
      << m;
  // 5 x 1048576 bytes, so the value differs from the default of 1 << 20.
  EXPECT_EQ(o.fileSize, 5242880u);
  EXPECT_EQ(o.downloadChunk, 65536);
  // The rate is read as a floating-point number, so the exponent form is accepted.
  EXPECT_EQ(o.downloadRate, 1e6);
  // Ends as Help although no help was asked for: main prints the message to stdout and exits with
  // 0, which is all this option needs. That is also why no --server is required.
  ASSERT_EQ(parse({"--print-sha256", "a/b.log", "--file-size", "0"}, o, m), ParseResult::Help) << m;
  EXPECT_EQ(m, "{\"file\":\"a/b.log\",\"bytes\":0,"
               "\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}\n");

  // Control answers: their delay (0 allowed), and serial data of the
  // devices' own; an interval under a millisecond is one millisecond.
  ASSERT_EQ(parse({"--server", "h:1", "--answer-delay", "1.5", "--serial-interval", "0.25"}, o, m),
            ParseResult::Run)
      << m;
  // A fraction of a second must survive the conversion: 1.5 s is 1500 ms, not 1000.
  EXPECT_EQ(o.answerDelay, Millis(1500));
  EXPECT_EQ(o.serialInterval, Millis(250));
  ASSERT_EQ(parse({"--server", "h:1", "--answer-delay", "0", "--serial-interval", "0.0004"}, o, m), ParseResult::Run)
      << m;
  EXPECT_EQ(o.answerDelay, Millis(0));
  // 0.0004 s is 0.4 ms. Cut to 0 it would mean no serial data at all, the opposite of what was
  // asked.
  EXPECT_EQ(o.serialInterval, Millis(1));

  ASSERT_EQ(parse({"--help"}, o, m), ParseResult::Help);
  // EXPECT in the loop, so that one run names every option missing from the help.
  for (const char* option : {"--server", "--devices", "--ids", "--alarm-interval", "--alarms", "--source",
                             "--connect-rate", "--backoff-min", "--duration", "--drain", "--heart-request",
                             "--clip", "--picture", "--frame-rate", "--max-links", "--snap-chunk",
                             "--stamp-send-time", "--answer-delay", "--serial-interval"})
    EXPECT_NE(m.find(option), std::string::npos) << option;
  EXPECT_NE(m.find("over-speed"), std::string::npos) << "the alarm kinds are listed";
}

TEST(SimOptions, FaultsTakeKindsShareAndTimes) {
  SimOptions o;
  std::string m;
  ASSERT_EQ(parse({"--server", "h:1"}, o, m), ParseResult::Run) << m;
  EXPECT_TRUE(o.faults.empty()) << "no fault unless asked";

  ASSERT_EQ(parse({"--server", "h:1", "--fault", "vanish"}, o, m), ParseResult::Run) << m;
  // The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(o.faults.size(), 1u);
  EXPECT_EQ(o.faults[0].kind, FaultKind::Vanish);
  // The defaults when only a kind is given: a tenth of the fleet, struck after 10 s.
  EXPECT_EQ(o.faults[0].share, 0.1);
  EXPECT_EQ(o.faults[0].strike_after(), Millis(10000));
  EXPECT_EQ(o.faults[0].slowInterval, Millis(3000));

  // Every kind, listed and repeated; the settings apply to each.
  ASSERT_EQ(parse({"--server", "h:1", "--fault", "vanish,reset-mid-frame,stall-read,slow", "--fault", "idle",
                   "--fault", "garbage,huge,storm", "--fault-share", "0.125", "--fault-after", "0.25",
                   "--fault-slow-interval", "0.5"},
                  o, m),
            ParseResult::Run)
      << m;
  // In the order of the command line, across the three --fault options, since the loop below
  // compares by index.
  const FaultKind kinds[] = {FaultKind::Vanish, FaultKind::ResetMidFrame, FaultKind::StallRead, FaultKind::Slow,
                             FaultKind::Idle,   FaultKind::Garbage,       FaultKind::Huge,      FaultKind::Storm};
  // Eight kinds at 0.125 each fill the fleet exactly. 0.125 has an exact binary form, so the sum
  // is 1 with no rounding that could push it over the limit.
  ASSERT_EQ(o.faults.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(o.faults[i].kind, kinds[i]) << i;
    EXPECT_EQ(o.faults[i].share, 0.125);
    EXPECT_EQ(o.faults[i].strike_after(), Millis(250));
    EXPECT_EQ(o.faults[i].slowInterval, Millis(500));
  }

  // The from-the-start kinds strike at once unless told; a share of 1 is the whole fleet.
  ASSERT_EQ(parse({"--server", "h:1", "--fault", "idle,slow,garbage", "--fault-share", "0.3"}, o, m),
            ParseResult::Run)
      << m;
  // Without --fault-after the time depends on the kind: 0 for these three, 10 s for vanish above.
  // Three shares of 0.3 make 0.9 and still fit.
  for (const FaultConfig& f : o.faults) EXPECT_EQ(f.strike_after(), Millis(0)) << FaultConfig::name(f.kind);
  ASSERT_EQ(parse({"--server", "h:1", "--fault", "huge", "--fault-share", "1", "--fault-after", "0"}, o, m),
            ParseResult::Run)
      << m;
  // An explicit 0 must win over the kind's own default. It is allowed for huge, whereas storm
  // needs a period above 0.
  EXPECT_EQ(o.faults[0].strike_after(), Millis(0));

  ASSERT_EQ(parse({"--help"}, o, m), ParseResult::Help);
  for (const char* word : {"--fault", "--fault-share", "--fault-after", "--fault-slow-interval", "reset-mid-frame",
                           "stall-read", "storm", "\"faults\""})
    EXPECT_NE(m.find(word), std::string::npos) << word;
}

TEST(SimOptions, BadCommandLinesAreRefusedWithTheirReason) {
  // Only a part of the message is compared, so the rest of the wording can change without touching
  // the table.
  struct Case {
    std::vector<std::string> args;
    const char* error;  // a part of the message
  };
  // A valid server for the rows about other options, so that the missing-server error cannot hide
  // the one under test.
  const std::string s = "127.0.0.1:6688";
  // Many rows sit just outside a limit: 0 and 60001 devices, 32 characters where 31 fit, 31536001
  // s where 365 days are 31536000 s. That last value appears as 3.1536e+07 in the message, with
  // six significant digits. Others break a rule between options: three faults of 0.4 add up to
  // 1.2, more than the fleet. A new option with a range needs its rows here.
  const Case cases[] = {
      {{}, "--server HOST:PORT is required"},
      {{"--devices", "5"}, "--server HOST:PORT is required"},
      {{"--server", "127.0.0.1"}, "expected HOST:PORT"},
      {{"--server", ":6688"}, "host is missing"},
      {{"--server", "127.0.0.1:0"}, "port must be a number from 1 to 65535"},
      {{"--server", "127.0.0.1:70000"}, "port must be a number"},
      {{"--server", "127.0.0.1:66a"}, "port must be a number"},
      {{"--server", "[::1]6688"}, "expected [IPV6]:PORT"},
      {{"--server", s, "--devices", "0"}, "--devices: must be from 1 to 60000"},
      {{"--server", s, "--devices", "60001"}, "--devices: must be from 1 to 60000"},
      {{"--server", s, "--devices", "many"}, "devices"},
      {{"--server", s, "--bogus"}, "unrecognised option '--bogus'"},
      {{"--server", s, "extra"}, "too many positional options"},
      {{"--server", s, "--ids", "A,,B"}, "each id must have 1 to 63 characters"},
      {{"--server", s, "--ids", "A,A"}, "\"A\" is given twice"},
      {{"--server", s, "--ids", "A#1"}, "must not contain ',' or '#'"},
      {{"--server", s, "--ids", "A,B", "--devices", "3"}, "does not match the 2 ids"},
      {{"--server", s, "--id-prefix", "BUS,"}, "--id-prefix: must not contain"},
      {{"--server", s, "--id-width", "21"}, "--id-width: must be from 0 to 20"},
      {{"--server", s, "--channels", "0"}, "--channels: must be from 1 to 64"},
      {{"--server", s, "--channels", "65"}, "--channels: must be from 1 to 64"},
      {{"--server", s, "--register-cmd", "100"}, "must be 101, 99 or 98"},
      {{"--server", s, "--type", "A,B"}, "--type: must not contain"},
      {{"--server", s, "--net-type", "\t"}, "--net-type: must be printable ASCII"},
      {{"--server", s, "--factory-type", std::string(32, 'x')}, "--factory-type: at most 31 characters"},
      {{"--server", s, "--heartbeat", "0"}, "--heartbeat: 0 is not a number of seconds above 0"},
      {{"--server", s, "--heartbeat", "-1"}, "--heartbeat"},
      {{"--server", s, "--heartbeat", "nan"}, "--heartbeat"},
      {{"--server", s, "--silence-timeout", "-0.5"}, "--silence-timeout"},
      {{"--server", s, "--backoff-min", "5", "--backoff-max", "1"}, "--backoff-min must not exceed --backoff-max"},
      {{"--server", s, "--alarms", "io,fire"}, "unknown alarm kind \"fire\""},
      {{"--server", s, "--alarms", "io:x"}, "bad weight in alarm entry \"io:x\""},
      {{"--server", s, "--alarms", "io,"}, "empty entry"},
      {{"--server", s, "--alarms", "all:0"}, "every weight is 0"},
      {{"--server", s, "--source", "127.0.0.300"}, "\"127.0.0.300\" is not an IP address"},
      {{"--server", s, "--source", "127.0.0.9-127.0.0.2"}, "not a range FIRST-LAST"},
      {{"--server", s, "--source", "127.0.0.0-127.0.255.255"}, "more than 1024 addresses"},
      {{"--server", s, "--threads", "0"}, "--threads: must be from 1 to 64"},
      {{"--server", s, "--connect-rate", "-1"}, "--connect-rate"},
      {{"--server", s, "--duration", "inf"}, "--duration"},
      {{"--server", s, "--route-center", "52.5"}, "--route-center: expected LAT,LNG"},
      {{"--server", s, "--route-center", "95,10"}, "--route-center"},
      {{"--server", s, "--route-radius", "0"}, "--route-radius: must be from 0.1 to 500 km"},
      {{"--server", s, "--frame-rate", "fast"}, "--frame-rate: expected clip, max or a number"},
      {{"--server", s, "--frame-rate", "0"}, "--frame-rate"},
      {{"--server", s, "--frame-rate", "25x"}, "--frame-rate"},
      {{"--server", s, "--max-links", "-1"}, "--max-links: must be from 0 to 256"},
      {{"--server", s, "--clip-passes", "-1"}, "--clip-passes: must be from 0 to 1000000"},
      {{"--server", s, "--media-fault", "no-video"}, "--media-fault: expected none, no-link, no-frames or close-early"},
      {{"--server", s, "--snap-chunk", "0"}, "--snap-chunk: must be from 1 to 1048576"},
      {{"--server", s, "--send-buffer", "-1"}, "--send-buffer: must be from 0 to 67108864"},
      {{"--server", s, "--file-size", "1000000000001"}, "--file-size: must be at most 10^12 bytes"},
      {{"--server", s, "--download-chunk", "-1"}, "--download-chunk: must be from 0 to 1048576"},
      {{"--server", s, "--download-rate", "-5"}, "--download-rate: must be from 0"},
      {{"--server", s, "--fault", "crash"}, "--fault: unknown kind \"crash\""},
      {{"--server", s, "--fault", "vanish,"}, "--fault: unknown kind \"\""},
      {{"--server", s, "--fault", "idle", "--fault", "idle"}, "--fault: \"idle\" is given twice"},
      {{"--server", s, "--fault", "idle", "--fault-share", "0"}, "--fault-share: must be above 0 and at most 1"},
      {{"--server", s, "--fault", "idle", "--fault-share", "1.5"}, "--fault-share: must be above 0"},
      {{"--server", s, "--fault", "idle", "--fault-share", "nan"}, "--fault-share: must be above 0"},
      {{"--server", s, "--fault", "idle,vanish,huge", "--fault-share", "0.4"}, "3 faults of 0.4 each exceed the fleet"},
      {{"--server", s, "--fault", "idle", "--fault-after", "-1"}, "--fault-after: -1 is not a number of seconds"},
      {{"--server", s, "--fault", "storm", "--fault-after", "0"}, "--fault-after: storm needs a period above 0"},
      {{"--server", s, "--fault", "slow", "--fault-slow-interval", "0"}, "--fault-slow-interval: 0 is not a number"},
      {{"--server", s, "--recordings-day", "20230229"}, "--recordings-day: expected a date YYYYMMDD"},
      {{"--server", s, "--recordings-day", "240501"}, "--recordings-day: expected a date"},
      {{"--server", s, "--recordings", "r.txt", "--recordings-day", "20240501"}, "--recordings-day: only for generated"},
      {{"--server", s, "--answer-delay", "-1"}, "--answer-delay: -1 is not a number of seconds from 0"},
      {{"--server", s, "--answer-delay", "inf"}, "--answer-delay: inf is not a number of seconds"},
      {{"--server", s, "--answer-delay", "soon"}, "answer-delay"},
      {{"--server", s, "--serial-interval", "0"}, "--serial-interval: 0 is not a number of seconds above 0"},
      {{"--server", s, "--serial-interval", "-0.5"}, "--serial-interval: -0.5 is not a number of seconds above 0"},
      {{"--server", s, "--serial-interval", "nan"}, "--serial-interval"},
      {{"--server", s, "--serial-interval", "31536001"}, "--serial-interval: 3.1536e+07 is not a number"},
      {{"--server", s, "--search-port", "0"}, "--search-port: must be from 1 to 65535"},
      {{"--server", s, "--direct-listen", "65536"}, "--direct-listen: must be from 1 to 65535"},
      {{"--server", s, "--search-split", "0"}, "--search-split: must be from 1 to 65535"},
      {{"--server", s, "--fault-share", "0.5"}, "--fault-share needs --fault"},
      {{"--server", s, "--fault-after", "5"}, "--fault-after needs --fault"},
      {{"--server", s, "--fault-slow-interval", "5"}, "--fault-slow-interval needs --fault"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    // Names the command line in a failure, since all rows fail on the same source lines.
    SCOPED_TRACE(joined);
    // Fresh for each row, so that neither settings nor a message from the row before can make this
    // one pass.
    SimOptions o;
    std::string m;
    // EXPECT, so that one wrong row does not keep the rest from being checked.
    EXPECT_EQ(parse(c.args, o, m), ParseResult::Error);
    EXPECT_NE(m.find(c.error), std::string::npos) << "message: " << m;
    // main prints the message after the program's name and adds a line of its own, so a line break
    // inside would spoil that form.
    EXPECT_EQ(m.find('\n'), std::string::npos) << "one line";
  }
}

TEST(SimOptions, TalkTakesAudioRecordDirectoryAndSignal) {
  SimOptions o;
  std::string m;
  ASSERT_EQ(parse({"--server", "h:1"}, o, m), ParseResult::Run) << m;
  EXPECT_TRUE(o.talkAudioPath.empty()) << "talk refused unless asked";
  // A flag of its own is needed because the signal's text may be empty, which then would look like
  // no signal.
  EXPECT_FALSE(o.talkSignal);
  ASSERT_EQ(parse({"--server", "h:1", "--talk-audio", "t.alaw", "--talk-record", "heard", "--talk-signal", "0",
                   "--talk-signal-after", "0.25"},
                  o, m),
            ParseResult::Run)
      << m;
  EXPECT_EQ(o.talkAudioPath, "t.alaw");
  EXPECT_EQ(o.talkRecordDir, "heard");
  EXPECT_TRUE(o.talkSignal);
  // Kept as text: "0" is the flag to send and does not switch the signal off.
  EXPECT_EQ(o.talkSignalFlag, "0");
  EXPECT_EQ(o.talkSignalAfter, Millis(250));
  ASSERT_EQ(parse({"--server", "h:1", "--talk-signal", ""}, o, m), ParseResult::Run) << m;
  // An empty flag is accepted, unlike an empty file name or directory in the table below.
  EXPECT_EQ(o.talkSignalFlag, "");
  // Back to the default of 1000 ms, not the 250 ms of the line before: each parse starts from
  // fresh settings.
  EXPECT_EQ(o.talkSignalAfter, Millis(1000));

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Empty names, a separator inside the flag, one character more than the 31 allowed, a delay
  // without its signal, and a negative delay. The row with the delay alone must fail even though 2
  // is a good value.
  const Case cases[] = {
      {{"--server", "h:1", "--talk-audio", ""}, "--talk-audio: the file name is empty"},
      {{"--server", "h:1", "--talk-record", ""}, "--talk-record: the directory is empty"},
      {{"--server", "h:1", "--talk-signal", "1,0"}, "--talk-signal: must not contain"},
      {{"--server", "h:1", "--talk-signal", std::string(32, '1')}, "--talk-signal: at most 31 characters"},
      {{"--server", "h:1", "--talk-signal-after", "2"}, "--talk-signal-after needs --talk-signal"},
      {{"--server", "h:1", "--talk-signal", "1", "--talk-signal-after", "-1"}, "--talk-signal-after: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // `o` is shared with the lines above, which does no harm because nothing is read from it after
    // an Error.
    EXPECT_EQ(parse(c.args, o, m), ParseResult::Error);
    EXPECT_NE(m.find(c.error), std::string::npos) << "message: " << m;
  }
  // Run last on the same `o` and `m`, so the help text has to replace the error left by the table.
  ASSERT_EQ(parse({"--help"}, o, m), ParseResult::Help);
  for (const char* option : {"--talk-audio", "--talk-record", "--talk-signal", "--talk-signal-after"})
    EXPECT_NE(m.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace sim
}  // namespace vek
