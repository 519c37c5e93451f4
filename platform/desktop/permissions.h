// Which page origins may use the microphone. The web view's user-media requests consult it.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace harkwell::desktop {

// "scheme://host[:port]" of an address, lower-cased scheme and host; the text unchanged
// when it has no "scheme://" part.
std::string origin_of(std::string_view address);

class PermissionStore {
 public:
  // Allows the microphone for the origin of the given address (a bare origin or a page address).
  void allow_microphone(std::string_view address);
  bool microphone_allowed(std::string_view page_address) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> microphone_;
};

}  // namespace harkwell::desktop
