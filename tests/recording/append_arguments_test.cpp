/*
 * Holds the fast reader of append arguments against the general JSON parser. One case feeds it
 * bodies it must accept and compares both fields with what nlohmann::json reads from the same
 * text. The other feeds it bodies it must decline with an empty optional.
 */
#include "src/recording/append_arguments.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace harkwell::recording {
namespace {

TEST(AppendArguments, PlainFormIsReadExactlyAsAGeneralReaderWould) {
  // Covers both key orders, blanks and line ends between tokens, an empty path, an empty array and
  // the byte limits 0 and 255.
  const std::vector<std::string> bodies = {
      R"({"filepath":"/home/u/audio-recordings/mic-1.wav","audioData":[0,1,128,255]})",
      " {\n \"audioData\" : [ 7 , 8 ] ,\t\"filepath\" : \"rel.wav\" }\r\n",
      R"({"filepath":"","audioData":[]})",
      R"({"filepath":"a b/c.wav","audioData":[10,200,99,0,0]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto fast = read_append_arguments_fast(body);
    // Must end the case on failure, because the checks below dereference the optional.
    ASSERT_TRUE(fast.has_value());
    auto json = nlohmann::json::parse(body);
    EXPECT_EQ(fast->filepath, json.at("filepath").get<std::string>());
    EXPECT_EQ(fast->audio_data, json.at("audioData").get<std::vector<std::uint8_t>>());
  }
}

TEST(AppendArguments, AnythingElseIsLeftToTheGeneralReader) {
  // An empty result does not mean that the body is wrong. Escapes, non-ASCII text and an extra key
  // are valid JSON, while 01 and a trailing comma are not; both kinds are declined alike.
  const std::vector<std::string> bodies = {
      R"({"filepath":"a.wav","audioData":[256]})",           // out of range: an argument error
      R"({"filepath":"a.wav","audioData":[1000]})",
      R"({"filepath":"a.wav","audioData":[-1]})",
      R"({"filepath":"a.wav","audioData":[1.0]})",
      R"({"filepath":"a.wav","audioData":[1e2]})",
      R"({"filepath":"a.wav","audioData":[01]})",            // not JSON
      R"({"filepath":"a.wav","audioData":["1"]})",
      R"({"filepath":"a.wav","audioData":[null]})",
      R"({"filepath":"a.wav","audioData":[1,]})",
      R"({"filepath":"a.wav","audioData":[1,2)",
      R"({"filepath":"a.wav","audioData":null})",
      R"({"filepath":null,"audioData":[1]})",
      R"({"filepath":"a\"b.wav","audioData":[1]})",        // escapes
      R"({"filepath":"a\u00e9.wav","audioData":[1]})",
      "{\"filepath\":\"\xc3\xa9.wav\",\"audioData\":[1]}",  // non-ASCII
      R"({"filepath":"a.wav","audioData":[1],"extra":1})",
      R"({"filepath":"a.wav","filepath":"b.wav","audioData":[1]})",
      R"({"audioData":[1]})",
      R"({"filepath":"a.wav"})",
      R"({"filepath":"a.wav","audioData":[1]} x)",
      R"([1,2,3])",
      "",
  };
  for (const auto& body : bodies) EXPECT_FALSE(read_append_arguments_fast(body).has_value()) << body;
}

}  // namespace
}  // namespace harkwell::recording
