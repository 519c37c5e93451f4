// A desktop notification the application itself shows (not one a page asks for), through the
// same notification library as a page's, without waiting for the server. Any thread. Without a
// session bus or server the text goes to standard error.
#pragma once

#include <string>

namespace harkwell::desktop {

void show_desktop_notice(const std::string& app_name, const std::string& summary, const std::string& body);

}  // namespace harkwell::desktop
