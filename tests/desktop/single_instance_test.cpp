#include "platform/desktop/single_instance.h"

#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

using namespace harkwell::desktop;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

TEST(HandOver, TextRoundTripAndItsSplitRules) {
  EXPECT_EQ(encode_handover("/home/u", {"/usr/bin/harkwell", "harkwell://x"}),
            "/home/u|/usr/bin/harkwell|harkwell://x\0"s);
  struct Case {
    std::string data;
    std::string cwd;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/w|/bin/h|harkwell://a\0junk|x"s, "/w", {"/bin/h", "harkwell://a"}},
      {"/w|/bin/h\0"s, "/w", {"/bin/h"}},
      {"|/bin/h"s, "", {"/bin/h"}},  // working directory unknown
      {"/w|/bin/h|harkwell://a|b", "/w", {"/bin/h", "harkwell://a", "b"}},  // no escaping of "|"
      {"/w|/bin/h|x\xff", "/w", {"/bin/h", "x\xef\xbf\xbd"}},             // invalid UTF-8 replaced
      {"/w|/bin/h|", "/w", {"/bin/h", ""}},
  };
  for (const auto& c : cases) {
    auto h = decode_handover(c.data);
    EXPECT_EQ(h.cwd, c.cwd);
    EXPECT_EQ(h.args, c.args);
  }
}

TEST(SingleInstance, SecondLaunchHandsOverAndWaitsUntilItIsHandled) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-si-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  SingleInstance::Outcome outcome;
  auto first = SingleInstance::acquire("org.harkwell.test", {"/bin/first"}, outcome, dir);
  ASSERT_EQ(outcome, SingleInstance::Outcome::First);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->socket_path(), dir / "org.harkwell.test-siw.sock");

  std::vector<HandOver> received;
  std::promise<void> handled;
  bool handled_before_return = false;
  first->listen([&](HandOver h) {
    received.push_back(std::move(h));
    handled.set_value();
  });
  SingleInstance::Outcome second_outcome;
  auto second = SingleInstance::acquire("org.harkwell.test", {"/bin/second", "harkwell://open|x"}, second_outcome, dir);
  handled_before_return = handled.get_future().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(second_outcome, SingleInstance::Outcome::HandedOver);
  EXPECT_FALSE(second);
  EXPECT_TRUE(handled_before_return);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].cwd, fs::current_path().string());
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"/bin/second", "harkwell://open", "x"}));

  // Once the first instance is gone, the next launch becomes the first again.
  first.reset();
  auto again = SingleInstance::acquire("org.harkwell.test", {"/bin/again"}, outcome, dir);
  EXPECT_EQ(outcome, SingleInstance::Outcome::First);
  again.reset();
  fs::remove_all(dir);
}

TEST(SingleInstance, RunsAloneWhenTheFirstInstanceDoesNotAnswer) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-si2-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  SingleInstance::Outcome outcome;
  auto first = SingleInstance::acquire("org.harkwell.test", {"/bin/first"}, outcome, dir);
  ASSERT_EQ(outcome, SingleInstance::Outcome::First);
  fs::remove(first->socket_path());  // the first instance's socket is not there (yet)
  auto second = SingleInstance::acquire("org.harkwell.test", {"/bin/second"}, outcome, dir);
  EXPECT_EQ(outcome, SingleInstance::Outcome::RunAlone);
  first.reset();
  fs::remove_all(dir);
}

}  // namespace
