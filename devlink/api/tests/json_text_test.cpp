/*
 * Checks the JSON text helpers on hand-picked device input, comparing exact output and, for
 * numbers and strings, parsing the result inside a small document. The second check matters
 * because callers splice the returned text straight into a JSON template. The last test covers the
 * printf-style formatter that the round-trip test uses to build its document.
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
    // Zeros after the point survive, so "-07.50" gives "-7.50", while a bare trailing point is
    // dropped: "5." gives "5".
    EXPECT_EQ(c.out, number(c.in)) << "input [" << c.in << "]";
    // Spliced in without quotes, so a leftover leading zero or plus sign would make the document
    // invalid JSON.
    EXPECT_TRUE(parse_event("{\"v\":" + number(c.in) + "}").contains("v")) << c.in;
  }
}

TEST(JsonText, EscapedTextRoundTripsThroughAParser) {
  std::string nasty = "a\"b\\c/d";
  for (int c = 0; c < 0x20; ++c) nasty += static_cast<char>(c);
  nasty += "\x7f\xc3\xa9\xff end";
  // %s stops at the first NUL, so escape must already have turned that byte into text.
  const std::string doc = vek::str_format("{\"id\":\"%s\"}", escape(nasty).c_str());
  // The NUL inside the device text must not cut the event short.
  EXPECT_EQ(std::string::npos, doc.find('\0'));
  const auto j = parse_event(doc);
  // The input itself would not match: its byte ff returns as U+00FF, which is c3 bf in UTF-8.
  EXPECT_EQ(vek::testsupport::device_text(nasty), j["id"].get<std::string>());
  EXPECT_NE(std::string::npos, doc.find("\xc3\xa9")) << "UTF-8 passes unchanged";
  EXPECT_NE(std::string::npos, doc.find("\\u00ff")) << "a stray byte is its Latin-1 code point";
}

TEST(JsonText, OnlyStrictUtf8PassesAndEveryOtherByteIsItsLatin1CodePoint) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"legacy bytes", "caf\xe9 \x80", "caf\\u00e9 \\u0080"},
      {"overlong slash", "\xc0\xaf", "\\u00c0\\u00af"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\u00e0\\u0080\\u00af"},
      {"surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
      {"cut short at the end", "a\xe2\x82", "a\\u00e2\\u0082"},
      {"cut short by ASCII", "\xe2\x82z", "\\u00e2\\u0082z"},
      {"lone continuation", "\xbf", "\\u00bf"},
      {"F5 and FF", "\xf5\xff", "\\u00f5\\u00ff"},
      {"DEL passes", "\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    // A rejected sequence is escaped byte by byte: f4 90 80 80 would decode to 0x110000, past the
    // last code point, so it yields four escapes.
    EXPECT_EQ(c.out, escape(c.in)) << c.what;
    const auto j = parse_event("{\"v\":\"" + escape(c.in) + "\"}");
    EXPECT_EQ(vek::testsupport::device_text(c.in), j["v"].get<std::string>()) << c.what;
  }
}

TEST(StrFormat, GrowsPastItsSmallBufferWithoutCutting) {
  const std::string big(5000, 'x');
  EXPECT_EQ("[" + big + "]", vek::str_format("[%s]", big.c_str()));
  EXPECT_EQ("$$dc0027", vek::str_format("$$dc%04d", 27));
  EXPECT_EQ("", vek::str_format("%s", ""));
}
