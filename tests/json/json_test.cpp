/*
 * Pins the exact text the JSON writer puts out for floats, strings and nested values. Fixed pairs
 * come first. The sweep over the float range has no table to look in, so reference_digits works
 * out the shortest digits with the C library alone, and plain_shortest_fault compares them with
 * the text after checking its sign and layout. String and layout tests compare whole outputs, so
 * one stray space fails them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>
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
  // The arithmetic is done in float: 0.1f + 0.2f rounds to the same float as 0.3f and prints 0.3,
  // where double would give 0.30000000000000004.
  const Case cases[] = {
      {0.0f, "0.0"},         {0.3f, "0.3"},          {1.5f, "1.5"},         {50.0f, "50.0"},
      {300.0f, "300.0"},     {33.333336f, "33.333336"}, {0.5f / 1.5f * 100.0f, "33.333336"},
      {-2.25f, "-2.25"},     {0.1f + 0.2f, "0.3"},   {1234.5677f, "1234.5677"}, {1e-3f, "0.001"},
      {16777216.0f, "16777216.0"}, {0.03f, "0.03"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

// JSON has no number for infinity or NaN, so they become null and the sign is lost.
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

// The shortest digits that read back as v, found by trying ever more digits of printf's
// correctly rounded form (ties to even) and its decimal neighbours: the closest one that
// reads back wins.
std::string reference_digits(float v) {
  v = std::fabs(v);
  const double target = v;
  // Nine significant digits tell any two floats apart, so a finite value other than zero is found
  // by k = 9 at the latest.
  for (int k = 1; k <= 9; ++k) {
    char buf[64];
    // k - 1 places after the point make k significant digits: 33619072 with k = 7 prints
    // 3.361907e+07, so m = 3361907, exponent = 7 and the candidate is 3361907e1. That lies halfway
    // between two floats, and the tie goes to the even one, 33619072.
    std::snprintf(buf, sizeof buf, "%.*e", k - 1, target);
    std::string mantissa;
    const char* e = buf;
    for (; *e != 'e'; ++e)
      if (*e >= '0' && *e <= '9') mantissa += *e;
    const int exponent = std::atoi(e + 1);
    const long long m = std::stoll(mantissa);
    std::string best;
    double best_distance = 0.0;
    // At a power of two the gap to the float below is half the gap above, so the nearest decimal
    // can miss on the narrow side while its neighbour on the wide side still reads back.
    for (long long c : {m, m - 1, m + 1}) {
      if (c <= 0) continue;
      const std::string text = std::to_string(c) + "e" + std::to_string(exponent - (k - 1));
      if (std::strtof(text.c_str(), nullptr) != v) continue;
      const double distance = std::fabs(std::strtod(text.c_str(), nullptr) - target);
      if (best.empty() || distance < best_distance) best = std::to_string(c), best_distance = distance;
      if (c == m) break;  // printf's digits are the closest there are
    }
    if (!best.empty()) {
      while (best.size() > 1 && best.back() == '0') best.pop_back();
      return best;
    }
  }
  // Reached for zero, since no candidate above zero reads back as it; the caller leaves zero out.
  return "?";
}

// Checks the text is the plain-notation spelling of v's shortest digits; empty when it is.
std::string plain_shortest_fault(float v, const std::string& text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  // signbit also tells -0.0 from 0.0, so negative zero has to keep its minus.
  if ((text[0] == '-') != std::signbit(v)) return "sign";
  const std::size_t point = text.find('.');
  if (point == std::string::npos || point == i || point + 1 == text.size()) return "no digit on both sides of the point";
  const std::string whole = text.substr(i, point - i), fraction = text.substr(point + 1);
  for (char c : whole + fraction)
    if (c < '0' || c > '9') return "not plain notation";
  if (whole.size() > 1 && whole[0] == '0') return "leading zero";
  if (fraction.size() > 1 && fraction.back() == '0') return "trailing zero";
  if (std::strtof(text.c_str(), nullptr) != v) return "does not read back";
  std::string digits = whole + fraction;
  // "0.001" gives 0001 and then 1, "50.0" gives 500 and then 5. For "0.0" nothing but zeros is
  // found, and the min keeps the last one.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Comparing digits without the point is enough, because the read-back check above has already
  // settled the magnitude.
  if (v != 0.0f && digits != reference_digits(v)) return "digits " + digits + ", shortest " + reference_digits(v);
  return {};
}

TEST(FormatF32, ShortestDigitsInPlainNotationAcrossTheWholeRange) {
  // Large values whose exact integer is longer than their shortest digits, and the
  // magnitudes where a shortest-form writer would switch to exponent notation.
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1e13f, "10000000000000.0"},      {33619072.0f, "33619070.0"},
      {33554432.0f, "33554432.0"},      {33554436.0f, "33554436.0"},
      {1e16f, "10000000000000000.0"},   {-1e13f, "-10000000000000.0"},
      {3.4028235e38f, "340282350000000000000000000000000000000.0"},
      {1e-5f, "0.00001"},               {9.99999e-6f, "0.00000999999"},
      {1e-7f, "0.0000001"},             {1.25e-10f, "0.000000000125"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {-0.0f, "-0.0"},                  {123456.79f, "123456.79"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;

  std::vector<float> values;
  // 0x7F800000 is the pattern of infinity, so the sweep takes in zero, subnormals and normal
  // values and ends before it. Negative values come from the loop below.
  for (std::uint64_t bits = 0; bits < 0x7F800000u; bits += 9973) values.push_back(std::bit_cast<float>(std::uint32_t(bits)));
  for (int e = -45; e <= 38; ++e) {  // around every power of ten and two
    for (float base : {std::pow(10.0f, static_cast<float>(e)), std::ldexp(1.0f, e * 3)}) {
      if (!std::isfinite(base) || base == 0.0f) continue;
      float v = base;
      // Steps three floats down, so that the seven values pushed next run from three below the
      // base to three above it.
      for (int k = 0; k < 3; ++k) v = std::nextafter(v, 0.0f);
      for (int k = 0; k < 7; ++k, v = std::nextafter(v, INFINITY)) values.push_back(v), values.push_back(-v);
    }
  }
  int faults = 0;
  for (float v : values) {
    const std::string text = format_f32(v);
    // Each fault is counted but only the first ten are printed, so a broken formatter does not
    // flood the log.
    if (const std::string fault = plain_shortest_fault(v, text); !fault.empty() && ++faults <= 10)
      ADD_FAILURE() << text << ": " << fault;
  }
  EXPECT_EQ(faults, 0) << "of " << values.size();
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
