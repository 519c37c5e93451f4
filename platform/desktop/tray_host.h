// Whether a StatusNotifier host (the panel that shows tray icons) is present on the session
// bus: the watcher org.kde.StatusNotifierWatcher owns its name and reports
// IsStatusNotifierHostRegistered, kept up to date from its host signals. Without a host the
// tray icon shows nowhere, so a window close must not leave the application unreachable.
#pragma once

namespace harkwell::desktop {

// Starts watching (once; later calls do nothing). Answers arrive through the main loop of
// the thread that calls this first (the GTK main thread).
void watch_tray_host();

// The last known answer: false until the watcher has answered, without a session bus, and
// while no watcher or no host is there. Any thread.
bool tray_host_present();

}  // namespace harkwell::desktop
