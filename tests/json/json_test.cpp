#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/float_format.h"
#include "platform/json/writer.h"

namespace harkwell::json {
namespace {

TEST(FormatF32, ShortestRoundTripWithOneDecimalDigit) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.0"},         {0.3f, "0.3"},          {1.5f, "1.5"},         {50.0f, "50.0"},
      {300.0f, "300.0"},     {33.333336f, "33.333336"}, {0.5f / 1.5f * 100.0f, "33.333336"},
      {-2.25f, "-2.25"},     {0.1f + 0.2f, "0.3"},   {1234.5677f, "1234.5677"}, {1e-3f, "0.001"},
      {16777216.0f, "16777216.0"}, {0.03f, "0.03"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(FormatF32, NonFiniteIsNull) {
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(format_f32(std::nanf("")), "null");
}

TEST(FormatF32, ReadsBackToTheSameFloat) {
  for (float v = 0.001f; v < 5000.0f; v = v * 1.37f + 0.013f) {
    std::string text = format_f32(v);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
}

TEST(AppendString, EscapesQuotesBackslashAndControlCharacters) {
  std::string out;
  append_string(out, "a\"b\\c\n\r\t\b\f\x01\x1f\x7f é");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é\"");
}

TEST(Writer, CompactAndIndentedLayouts) {
  auto build = [](bool indented) {
    Writer w(indented);
    w.begin_object();
    w.key("a").value(std::uint64_t{1});
    w.key("empty").begin_array().end_array();
    w.key("list").begin_array();
    w.begin_object().key("x").value(1.5f).end_object();
    w.value("s");
    w.end_array();
    w.key("obj").begin_object().key("n").null().key("b").value(true).end_object();
    w.end_object();
    return w.take();
  };
  EXPECT_EQ(build(false), R"({"a":1,"empty":[],"list":[{"x":1.5},"s"],"obj":{"n":null,"b":true}})");
  EXPECT_EQ(build(true),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"x\": 1.5\n"
            "    },\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"n\": null,\n"
            "    \"b\": true\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace harkwell::json
