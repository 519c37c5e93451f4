// Limits of the process that the executables set at start.
#pragma once

namespace harkwell::desktop {

// Raises the soft limit of open descriptors to the hard limit: databases, recordings,
// connections and the web view's own files all count against it, and the default soft
// limit (often 1,024) is far below what the system grants. Returns the soft limit now in
// force (unchanged when it cannot be raised).
long raise_descriptor_limit();

}  // namespace harkwell::desktop
