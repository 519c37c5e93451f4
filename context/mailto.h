// Mail links that ask the mail client to attach a file.
#pragma once

#include <string_view>

namespace harkwell::context {

// True for a mailto link with a parameter whose name holds "attach" (attach, attachment,
// x-attachment ...), however its name or separators are written: any case, percent-encoded
// once or more, HTML entities (&amp;, &#38;), '?' or ';' in place of '&'. Some mail clients
// attach the local file such a parameter names, so the opener refuses the link.
bool mailto_attaches_file(std::string_view url);

}  // namespace harkwell::context
