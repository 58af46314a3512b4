/*
 * Checks the helpers that put outside text into JSON events: number() must give a bare numeric
 * literal for any input, escape() must survive a parse, and str_format() must deliver long output
 * whole. The first two are judged by parsing a small object built from their result.
 */
#include "api/json_text.h"
#include "codec/str_format.h"
#include "json_check.h"

#include <string>

#include <gtest/gtest.h>

using vek::json::escape;
using vek::json::number;
using vek::testsupport::parse_event;

TEST(JsonText, NumberNormalisesDecimalsAndZeroesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"05", "5"},        {"+3", "3"},        {"-07.50", "-7.50"}, {"0", "0"},
      {"000", "0"},       {"113.25", "113.25"}, {".5", "0.5"},     {"5.", "5"},
      {"-0", "-0"},       {"", "0"},          {"-", "0"},          {".", "0"},
      {"1a2", "0"},       {"12#", "0"},       {" 5", "0"},         {"1e5", "0"},
      {"0x1F", "0"},      {"--1", "0"},       {"1.2.3", "0"},      {"\"", "0"},
      {"}{", "0"},        {std::string("4\0", 2), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, number(c.in)) << "input [" << c.in << "]";
    // The value goes in unquoted, so a result such as 05 or .5 would make the whole object invalid
    // JSON.
    EXPECT_TRUE(parse_event("{\"v\":" + number(c.in) + "}").contains("v")) << c.in;
  }
}

TEST(JsonText, EscapedTextRoundTripsThroughAParser) {
  std::string nasty = "a\"b\\c/d";
  for (int c = 0; c < 0x20; ++c) nasty += static_cast<char>(c);
  // The space before "end" is needed: e is a hex digit and would otherwise extend the \xff escape.
  nasty += "\x7f\xc3\xa9\xff end";
  const std::string doc = vek::str_format("{\"id\":\"%s\"}", escape(nasty).c_str());
  // The NUL inside the device text must not cut the event short.
  EXPECT_EQ(std::string::npos, doc.find('\0'));
  const auto j = parse_event(doc);
  std::string expected = nasty;
  // The parsed text is expected to hold one x per byte from 0x80 up, so c3 a9 ff compares as xxx.
  for (char& ch : expected)
    if (static_cast<unsigned char>(ch) >= 0x80) ch = 'x';
  EXPECT_EQ(expected, j["id"].get<std::string>());
  EXPECT_NE(std::string::npos, doc.find("\xc3\xa9")) << "high bytes pass unchanged";
}

TEST(StrFormat, GrowsPastItsSmallBufferWithoutCutting) {
  const std::string big(5000, 'x');
  EXPECT_EQ("[" + big + "]", vek::str_format("[%s]", big.c_str()));
  EXPECT_EQ("$$dc0027", vek::str_format("$$dc%04d", 27));
  EXPECT_EQ("", vek::str_format("%s", ""));
}
