// Serves the framework services of platform/desktop/services (a registry of commands by
// key) through the router, in both transports: one Service per service name.
#pragma once

#include "platform/desktop/app.h"
#include "platform/desktop/services/services.h"

#include <memory>
#include <string>

namespace harkwell::desktop {

class RegistryService final : public Service {
 public:
  // name: the service's name in its keys ("fs" answers "plugin:fs|<command>").
  RegistryService(std::string name, std::shared_ptr<const services::Registry> registry,
                  std::shared_ptr<services::ServiceContext> context)
      : name_(std::move(name)), registry_(std::move(registry)), context_(std::move(context)) {}

  std::string name() const override { return name_; }
  // Runs the command's handler as a task on the runtime; a ServiceError answers with its text.
  bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) override;

 private:
  std::string name_;
  std::shared_ptr<const services::Registry> registry_;
  std::shared_ptr<services::ServiceContext> context_;
};

}  // namespace harkwell::desktop
