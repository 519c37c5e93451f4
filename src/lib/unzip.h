// Unpacking the downloaded model archives (zip) into a folder of their own.
#pragma once

#include "platform/runtime/runtime.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell {

struct UnzipResult {
  bool success = true;  // failures are error texts, never a false result
  std::string message;
  std::uint64_t files_extracted = 0;  // every entry the archive lists, skipped ones included
};

// {"success":true,"message":"Successfully extracted 2 files","files_extracted":2}
std::string unzip_result_json(const UnzipResult& result);

// Either the result or the error text.
struct UnzipOutcome {
  std::optional<UnzipResult> result;
  std::string error;

  bool ok() const { return result.has_value(); }
};

// The entry name as a path that stays inside the target folder, with "." and ".." parts
// resolved; nullopt for a name with a NUL, a root, drive or share prefix, ".." above the
// top, or nothing left (the folder itself). "/" and "\" both separate parts.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// The blocking body: unpacks every entry into `folder`, printing one progress line per
// entry to `progress`. Entries are streamed to their files.
UnzipOutcome extract_zip_archive(const std::string& archive, const std::string& folder, std::ostream& progress);
UnzipOutcome extract_zip_archive(const std::string& archive, const std::string& folder);

// The command: the body on the blocking pool; a failure of the blocking task itself
// becomes "Task join error: " + its description.
rt::Task<UnzipOutcome> unzip(std::string filename, std::string folder);

// What `unzip` does around its body (a seam for tests).
rt::Task<UnzipOutcome> run_unzip_body(std::function<UnzipOutcome()> body);

}  // namespace harkwell
