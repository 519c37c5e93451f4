#include "platform/ort/env.h"

namespace harkwell::ort {

Ort::Env& env() {
  static Ort::Env instance(ORT_LOGGING_LEVEL_WARNING, "harkwell");
  return instance;
}

}  // namespace harkwell::ort
