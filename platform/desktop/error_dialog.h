// A start-up failure shown to a person who has no terminal (a launch from the desktop).
#pragma once

#include <string>

namespace harkwell::desktop {

// Shows a modal error dialog with the message and waits until it is closed. Does nothing
// and returns false when no display can be opened, or when HARKWELL_NO_ERROR_DIALOG is set
// (tests). Main thread only; GTK must not be running yet.
bool show_error_dialog(const std::string& title, const std::string& message);

}  // namespace harkwell::desktop
