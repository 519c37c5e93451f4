/*
 * Carries a page's call to a single answer and ties channel messages to the page load that opened
 * them. Copies of a Responder compete for one shared flag, and the reply that flips it is
 * delivered. A channel string in the arguments becomes a Channel bound to the call's own bridge
 * and page, while PageLoads tracks which load each window shows.
 */
#include "platform/desktop/ipc.h"

#include "platform/json/nesting.h"

#include <atomic>
#include <charconv>

namespace harkwell::desktop {

struct Responder::Slot {
  std::atomic<bool> done{false};
  Fn fn;
  explicit Slot(Fn f) : fn(std::move(f)) {}
  ~Slot() {
    // Runs when the last Responder copy goes; the flag keeps it silent after a real answer.
    if (!done.exchange(true) && fn) fn(Reply::error(kNoAnswerText));
  }
};

Responder::Responder(Fn fn) : slot_(std::make_shared<Slot>(std::move(fn))) {}

void Responder::operator()(Reply reply) const {
  // The exchange tests and claims in one step, so of two threads answering together just one sees
  // false.
  if (!slot_->done.exchange(true)) slot_->fn(std::move(reply));
}

bool Responder::answered() const { return slot_->done.load(); }

Reply reply_of_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return Reply::error(e.what());
  } catch (...) {
    return Reply::error("the command failed");
  }
}

std::optional<Json> parse_page_json(std::string_view text, std::string* why) {
  if (json::nesting_depth(text) > json::kMaxOutsideDepth) {
    if (why) *why = "nested deeper than " + std::to_string(json::kMaxOutsideDepth) + " levels";
    return std::nullopt;
  }
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    if (why) *why = "not JSON";
    return std::nullopt;
  }
  return value;
}

std::optional<Channel> Channel::from_arg(const Json& value, const Call& call) {
  static constexpr std::string_view prefix = "__CHANNEL__:";
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint64_t id = 0;
  const char* first = text.data() + prefix.size();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, id);
  // The whole rest must be digits that fit 64 bits: "__CHANNEL__:7" gives 7, "__CHANNEL__:7x"
  // stops at the x and is refused.
  if (ec != std::errc{} || end != last) return std::nullopt;
  return Channel(call.bridge, call.page, id);
}

void Channel::send(const Json& message) const {
  if (bridge_) bridge_->channel_send(page_, id_, message);
}

std::optional<std::string> PageLoads::replaced(const std::string& window) {
  auto it = page_of_.find(window);
  if (it == page_of_.end()) return std::nullopt;
  std::string page = std::move(it->second);
  page_of_.erase(it);
  gone_.insert(page);
  return page;
}

void PageLoads::called(const std::string& window, const std::string& page) {
  // After replaced() retires load "a", a late call from "a" must not overwrite the window's newer
  // entry.
  if (page.empty() || gone_.count(page)) return;
  page_of_[window] = page;
}

std::optional<std::string> PageLoads::window_of(const std::string& page) const {
  if (page.empty()) return std::nullopt;
  for (const auto& [window, current] : page_of_)
    if (current == page) return window;
  return std::nullopt;
}

}  // namespace harkwell::desktop
