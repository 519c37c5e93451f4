/*
 * Turns a routed Call into a services::Request, finds the handler registered as
 * "plugin:<name>|<command>" and answers with the outcome of its task.
 */
#include "platform/desktop/registry_service.h"

#include "platform/desktop/task.h"

namespace harkwell::desktop {

namespace {

// Taken by value so that the coroutine's frame owns them: the task may still be suspended after
// handle has returned, when references to its locals would dangle.
rt::Task<Reply> run(services::Handler handler, services::Request request,
                    std::shared_ptr<services::ServiceContext> context) {
  services::Response response = co_await handler(std::move(request), *context);
  if (response.bytes) co_return Reply::bytes(std::move(*response.bytes));
  co_return Reply::json(std::move(response.value));
}

}  // namespace

bool RegistryService::handle(AppHandle&, std::string_view command, Call& call, Responder& respond) {
  const services::Handler* handler = registry_->find("plugin:" + name_ + "|" + std::string(command));
  if (!handler) return false;
  services::Request request;
  request.args = call.args.is_null() ? Json::object() : call.args;
  request.body = call.raw_body;
  request.headers = call.headers;
  request.scope_keys = call.scope_keys;
  request.page = call.page;
  // Copies the bridge and the page instead of referring to call, so a handler can open a channel
  // after handle has returned.
  request.channel = [bridge = call.bridge, page = call.page](const Json& value) -> std::optional<services::ChannelSink> {
    Call owner;
    owner.bridge = bridge;
    owner.page = page;
    auto channel = Channel::from_arg(value, owner);
    if (!channel) return std::nullopt;
    return services::ChannelSink([channel = *channel](const Json& message) { channel.send(message); });
  };
  respond_with_task(respond, run(*handler, std::move(request), context_));
  return true;
}

}  // namespace harkwell::desktop
