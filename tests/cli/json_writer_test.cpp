// The front end's JSON writer: structure and escaping, read back with the tests' own reader.
#include <gtest/gtest.h>

#include "../../apps/virivu/json.h"
#include "cli_fixture.h"

using namespace clitest;

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  JsonWriter::AppendEscaped(out, text);
  return out;
}

TEST(CliJsonWriter, NestsAndSeparates) {
  JsonWriter w;
  w.BeginObject();
  w.Member("a", 1);
  w.Key("list");
  w.BeginArray();
  w.Int(-2);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(true);
  w.Number(1.5);
  w.Number(0.1 + 0.2, 3);
  w.Number(1.0 / 0.0);
  w.EndArray();
  w.Member("s", "x");
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":1,"list":[-2,{},[],null,true,1.5,0.3,null],"s":"x"})");
  Json v;
  std::string why;
  ASSERT_TRUE(ParseJson(w.Text(), &v, &why)) << why;
  EXPECT_EQ(v["list"].Size(), 8u);
}

TEST(CliJsonWriter, EscapesEveryControlCharacter) {
  for (int c = 0; c < 0x20; ++c) {
    std::string text(1, static_cast<char>(c));
    std::string e = Escaped(text);
    Json v;
    ASSERT_TRUE(ParseJson("\"" + e + "\"", &v)) << c << ": " << e;
    EXPECT_EQ(v.str, text) << c;
  }
  EXPECT_EQ(Escaped("\"\\/\x7f"), "\\\"\\\\/\\u007f");
  EXPECT_EQ(Escaped("\n\t\r\b\f"), "\\n\\t\\r\\b\\f");
  // C1 controls (U+0080 to U+009F) are escaped too.
  EXPECT_EQ(Escaped("\xC2\x85"), "\\u0085");
}

TEST(CliJsonWriter, KeepsValidUtf8AndReplacesEveryMalformedByte) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
      {"\xE9t\xE9", "\\ufffdt\\ufffd"},                      // ANSI bytes that were never converted
      {"\x80", "\\ufffd"},                                   // stray continuation byte
      {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong form of '/'
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},             // overlong three-byte form
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"ab\xE2\x82", "ab\\ufffd\\ufffd"},                    // cut off at the end
      {"\xFF\xFE", "\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    std::string e = Escaped(c.in);
    EXPECT_EQ(e, c.out) << c.in;
    Json v;
    std::string why;
    EXPECT_TRUE(ParseJson("\"" + e + "\"", &v, &why)) << e << ": " << why;
  }
  // A NUL inside the text is escaped, not an end.
  EXPECT_EQ(Escaped(std::string("a\0b", 3)), "a\\u0000b");
}

}  // namespace
