// A desktop notification the application itself shows (not one a page asks for): sent to the
// session bus's notification server without waiting for it. Main thread (its answer arrives
// through the main loop). Without a session bus or server the text goes to standard error.
#pragma once

#include <string>

namespace harkwell::desktop {

void show_desktop_notice(const std::string& app_name, const std::string& summary, const std::string& body);

}  // namespace harkwell::desktop
