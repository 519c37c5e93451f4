/*
 * Keeps the set of origins that may use the microphone; both adding and asking reduce an address
 * through origin_of, so a grant to one page holds for its whole origin.
 */
#include "platform/desktop/permissions.h"

#include <algorithm>
#include <cctype>

namespace harkwell::desktop {

std::string origin_of(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  auto host_start = scheme_end + 3;
  auto host_end = address.find_first_of("/?#", host_start);
  std::string origin(address.substr(0, host_end == std::string_view::npos ? address.size() : host_end));
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

void PermissionStore::allow_microphone(std::string_view address) {
  std::lock_guard lock(mutex_);
  microphone_.insert(origin_of(address));
}

bool PermissionStore::microphone_allowed(std::string_view page_address) const {
  std::lock_guard lock(mutex_);
  return microphone_.count(origin_of(page_address)) != 0;
}

}  // namespace harkwell::desktop
