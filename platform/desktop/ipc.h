// The calling convention shared by every transport: a page calls a named command with
// JSON arguments (or a raw byte body), and the native side answers exactly once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace harkwell::desktop {

using Json = nlohmann::json;

// Where the calling page came from: one of our own pages ("local") or any other address.
struct PageOrigin {
  bool local = true;
  std::string url;  // the page's address (kept for remote pages and diagnostics)
};

// The push side of a transport: delivers events and channel messages to pages.
// Every method may be called from any thread.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // target: a window label, or nullopt for every window.
  virtual void emit(const std::optional<std::string>& target, const std::string& event, const Json& payload) = 0;
  // page: the transport's name for the page load that created the channel.
  virtual void channel_send(const std::string& page, std::uint64_t id, const Json& message) = 0;
};

struct Call {
  std::string command;
  Json args = Json::object();                // the argument object; null when raw_body is set
  std::optional<std::string> raw_body;       // a bytes payload instead of arguments
  // The JSON body as sent, unparsed (args null), for the commands that asked for it
  // (Builder::unparsed_json_command): a handler with a faster reader of its own.
  std::string json_text;
  std::map<std::string, std::string> headers;  // extra request headers, names in lower case
  std::string window_label;
  PageOrigin origin;
  std::string page;                          // the page load the call came from (see Bridge)
  std::shared_ptr<Bridge> bridge;
  std::vector<std::uint64_t> scope_keys;     // filled by the access check for "plugin:" calls
  bool admitted = false;                     // the access check admitted it (Router::admit)
  std::size_t parsed_bytes = 0;              // the size of the body parsed into args
};

struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  Json value;        // Kind::Json
  std::string data;  // Kind::Bytes: the bytes; Kind::Error: the error text; Kind::Json: the
                     // answer's JSON text when given as text (keeps its key order), else empty

  static Reply json(Json v) { return Reply{Kind::Json, std::move(v), {}}; }
  static Reply json_text(std::string text) { return Reply{Kind::Json, nullptr, std::move(text)}; }
  static Reply bytes(std::string b) { return Reply{Kind::Bytes, nullptr, std::move(b)}; }
  static Reply error(std::string text) { return Reply{Kind::Error, nullptr, std::move(text)}; }
  bool ok() const { return kind != Kind::Error; }
  // Kind::Json: the answer as JSON text.
  std::string json_body() const {
    return data.empty() ? value.dump(-1, ' ', false, Json::error_handler_t::replace) : data;
  }
};

// Answers one call. Copies share one slot: the first answer wins, later ones are dropped,
// and a call whose every copy is gone unanswered fails instead of hanging the page.
class Responder {
 public:
  using Fn = std::function<void(Reply)>;
  explicit Responder(Fn fn);
  void operator()(Reply reply) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

inline constexpr const char* kNoAnswerText = "the command ended without an answer";

// The answer to a call whose work ended in an exception: its text ("the command failed" for
// one that carries none).
Reply reply_of_exception(std::exception_ptr error);

// Reads JSON text that came from a page. The text is refused (nullopt, with the reason in
// *why) when it is not JSON or nests deeper than json::kMaxOutsideDepth: a deeper value
// would end the process by recursion when it is written or copied.
std::optional<Json> parse_page_json(std::string_view text, std::string* why = nullptr);

// A callback id that native code can send messages to, in order. Pages pass a channel as
// the string "__CHANNEL__:<id>" inside their arguments.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<Bridge> bridge, std::string page, std::uint64_t id)
      : bridge_(std::move(bridge)), page_(std::move(page)), id_(id) {}

  // Reads a channel argument; nullopt when the value is not a channel reference.
  static std::optional<Channel> from_arg(const Json& value, const Call& call);

  void send(const Json& message) const;
  std::uint64_t id() const { return id_; }
  const std::string& page() const { return page_; }

 private:
  std::shared_ptr<Bridge> bridge_;
  std::string page_;
  std::uint64_t id_ = 0;
};

// Which page load each window shows, by the id that the page's core script sends with every
// call. A reload starts the page's channel ids again at 1, so a message for a channel of an
// earlier load must reach no one rather than a same-numbered channel of the new one.
// Main thread only.
class PageLoads {
 public:
  // The window shows a new document, or is gone: its earlier page load is gone for good.
  // Returns that page load, if the window had one.
  std::optional<std::string> replaced(const std::string& window);
  // A call came from this page load of the window; it is the window's page from now on,
  // unless it is a load already replaced (a call it sent just before it went can arrive late).
  void called(const std::string& window, const std::string& page);
  // The window that shows this page load now, if any.
  std::optional<std::string> window_of(const std::string& page) const;

 private:
  std::map<std::string, std::string> page_of_;  // window label -> its current page load
  std::set<std::string> gone_;
};

}  // namespace harkwell::desktop
