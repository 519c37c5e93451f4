/*
 * Holds the steps that both front ends need around their own loops: bringing services up and down,
 * reading the body of a call and turning a reply into a status, type and body. Start-up stops at
 * the first service that throws, and the destructor then undoes just the ones that finished.
 */
#include "platform/desktop/app_base.h"

#include "platform/json/nesting.h"

#include <cstdio>

namespace harkwell::desktop {

RunningServices::~RunningServices() {
  while (set_up_ > 0) services_[--set_up_]->shutdown(app_);
}

std::optional<int> RunningServices::start() {
  for (const auto& s : services_) {
    try {
      s->setup(app_);
      // Counted only after setup() returns, so a service that threw is not shut down; if the third
      // throws, the second and then the first are.
      ++set_up_;
    } catch (const EndProcess& end) {
      return end.code;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error while running the application: %s\n", e.what());
      return 101;
    }
  }
  return std::nullopt;
}

void report_main_loop_failure(std::exception_ptr error) {
  std::fprintf(stderr, "work on the main thread failed: %s\n", reply_of_exception(std::move(error)).data.c_str());
}

std::optional<std::string> read_call_body(Call& call, std::string body, std::string_view content_type,
                                          const Builder& builder) {
  if (content_type.starts_with("application/octet-stream")) {
    call.raw_body = std::move(body);
    call.args = nullptr;
  } else if (!body.empty() && builder.unparsed_json_commands_.count(call.command) &&
             json::nesting_depth(body) <= json::kMaxOutsideDepth) {
    // Text nested deeper than the limit does not get here; it goes to the parser below, even for
    // these commands.
    call.json_text = std::move(body);  // the handler reads it itself
    call.args = nullptr;
  } else if (!body.empty()) {
    std::string why;
    auto args = parse_page_json(body, &why);
    if (!args) return "invalid args for command " + call.command + ": the body is " + why;
    call.args = std::move(*args);
    call.parsed_bytes = body.size();
  }
  return std::nullopt;
}

WireAnswer wire_answer(Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      return {200, "application/json", reply.json_body()};
    case Reply::Kind::Bytes:
      return {200, "application/octet-stream", std::move(reply.data)};
    case Reply::Kind::Error:
      // Errors leave the switch and share the 400 answer below it.
      break;
  }
  return {400, "text/plain;charset=utf-8", std::move(reply.data)};
}

}  // namespace harkwell::desktop
