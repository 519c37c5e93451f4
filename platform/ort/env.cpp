#include "platform/ort/env.h"

#include "platform/ort/library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace harkwell::ort {

namespace {

// Until the library is loaded the interface answers only its releases, which do nothing: an
// object made empty (`Ort::Session session{nullptr}`) may go before any model ran. Everything
// else is called after load_runtime().
template <typename T>
void ORT_API_CALL release_nothing(T*) noexcept {}

OrtApi unloaded_api() {
  OrtApi api{};
  api.ReleaseAllocator = release_nothing<OrtAllocator>;
  api.ReleaseArenaCfg = release_nothing<OrtArenaCfg>;
  api.ReleaseCustomOpDomain = release_nothing<OrtCustomOpDomain>;
  api.ReleaseEnv = release_nothing<OrtEnv>;
  api.ReleaseIoBinding = release_nothing<OrtIoBinding>;
  api.ReleaseKernelInfo = release_nothing<OrtKernelInfo>;
  api.ReleaseLoraAdapter = release_nothing<OrtLoraAdapter>;
  api.ReleaseMapTypeInfo = release_nothing<OrtMapTypeInfo>;
  api.ReleaseMemoryInfo = release_nothing<OrtMemoryInfo>;
  api.ReleaseModelMetadata = release_nothing<OrtModelMetadata>;
  api.ReleaseOp = release_nothing<OrtOp>;
  api.ReleaseOpAttr = release_nothing<OrtOpAttr>;
  api.ReleasePrepackedWeightsContainer = release_nothing<OrtPrepackedWeightsContainer>;
  api.ReleaseRunOptions = release_nothing<OrtRunOptions>;
  api.ReleaseSequenceTypeInfo = release_nothing<OrtSequenceTypeInfo>;
  api.ReleaseSession = release_nothing<OrtSession>;
  api.ReleaseSessionOptions = release_nothing<OrtSessionOptions>;
  api.ReleaseStatus = release_nothing<OrtStatus>;
  api.ReleaseTensorTypeAndShapeInfo = release_nothing<OrtTensorTypeAndShapeInfo>;
  api.ReleaseThreadingOptions = release_nothing<OrtThreadingOptions>;
  api.ReleaseTypeInfo = release_nothing<OrtTypeInfo>;
  api.ReleaseValue = release_nothing<OrtValue>;
  return api;
}

const OrtApi kUnloaded = unloaded_api();
[[maybe_unused]] const bool kUnloadedInPlace = (Ort::InitApi(&kUnloaded), true);

const OrtApiBase* load_once() {
  // The build names the library it compiled against; the loader's search (this executable's
  // run path, the system's folders) is the fallback for an installation that moved it.
  void* library = open_library(HARKWELL_ONNXRUNTIME_LIBRARY, HARKWELL_ONNXRUNTIME_SONAME);
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    throw std::runtime_error(std::string("ONNX Runtime (") + HARKWELL_ONNXRUNTIME_SONAME + ") offers no API version " +
                             std::to_string(ORT_API_VERSION));
  }
  Ort::InitApi(api);
  return base;
}

const OrtApiBase& api_base() {
  static const OrtApiBase* const base = load_once();  // a throw leaves it for the next call
  return *base;
}

}  // namespace

void load_runtime() { api_base(); }

std::string runtime_version() { return api_base().GetVersionString(); }

Ort::Env& env() {
  load_runtime();
  static Ort::Env instance(ORT_LOGGING_LEVEL_WARNING, "harkwell");
  return instance;
}

}  // namespace harkwell::ort
