/*
 * Decides from the raw arguments whether the program should just answer and end, and builds the
 * texts for that. check_command_line() prints nothing itself: it returns an exit code with the
 * text for each stream, or nullopt to let start-up go on. usage_text() serves both the help answer
 * and the unknown-option error. sign_in_settings_notice() stands apart from these, working on
 * loaded settings instead of arguments.
 */
#include "src/lib/command_line.h"

#include "context/config.h"

#include <filesystem>

namespace harkwell::shell {

std::string usage_text(const std::string& program) {
  return "Usage: " + program + " [harkwell://LINK]\n"
         "       " + program + " --help | --version\n"
         "\n"
         "Harkwell, a meeting assistant that keeps everything on this computer.\n"
         "Started again while running, it hands LINK (the sign-in callback, for example\n"
         "harkwell://auth/callback?code=...) to the running window and ends.\n"
         "\n"
         "Environment:\n"
         "  HARKWELL_<KEY>        overrides a key of settings.json, for example\n"
         "                        HARKWELL_MODEL_BUCKET_URL (HARKWELL_MEETING_LINK_HOSTS is\n"
         "                        comma-separated)\n"
         "  XDG_CONFIG_HOME       settings.json and notes.db are in its com.olvenmark.harkwell/\n"
         "  XDG_DATA_HOME         notes, recordings, transcripts and models (com.olvenmark.harkwell/)\n"
         "  XDG_CACHE_HOME        the language model's tuning file (com.olvenmark.harkwell/) and\n"
         "                        the speech model's optimized graphs (com.olvenmark.harkwell/\n"
         "                        onnx-graphs/, at most 2 GiB, safe to delete) and the players'\n"
         "                        waveforms (com.olvenmark.harkwell/waveform-peaks/, safe to delete)\n"
         "  HARKWELL_UI_DIR       serve the pages from this folder instead of the built-in ones\n"
         "  HARKWELL_DEVTOOLS=1   enable the web inspector\n";
}

std::optional<std::string> sign_in_settings_notice(const context::Settings& settings,
                                                   const std::filesystem::path& settings_file) {
  std::vector<std::string> missing;
  if (settings.auth_url.empty()) missing.push_back("auth_url");
  if (settings.auth_public_key.empty()) missing.push_back("auth_public_key");
  if (settings.sign_in_redirect_url.empty()) missing.push_back("sign_in_redirect_url");
  if (missing.empty()) return std::nullopt;
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  // Picks singular or plural for the whole sentence: "the setting auth_url is missing. Add it to",
  // but "the settings auth_url, auth_public_key are missing. Add them to".
  const bool one = missing.size() == 1;
  return "Sign-in is not set up: the setting" + std::string(one ? " " : "s ") + names + (one ? " is" : " are") +
         " missing. Add " + (one ? "it" : "them") + " to " + settings_file.string() +
         " (see \"Settings\" in the README) and start Harkwell again.";
}

std::optional<CommandLineAnswer> check_command_line(const std::vector<std::string>& args) {
  // Only the file name is kept, so "/usr/bin/harkwell" shows as "harkwell", which is also the
  // fallback for an empty list or an empty first argument.
  const std::string program =
      args.empty() || args[0].empty() ? "harkwell" : std::filesystem::path(args[0]).filename().string();
  // Starts after the program name, and the first option found decides: "--version --help" prints
  // the version. Links are stepped over, so an unknown option after one is still an error.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return CommandLineAnswer{0, usage_text(program), ""};
    if (a == "--version" || a == "-V") {
      return CommandLineAnswer{0, std::string(context::kProductName) + " " + context::kVersion + "\n", ""};
    }
    // The length test lets a lone "-" and an empty argument pass; "--" is refused like any unknown
    // option.
    if (a.size() > 1 && a[0] == '-') {
      return CommandLineAnswer{2, "", program + ": unknown option '" + a + "'\n" + usage_text(program)};
    }
  }
  return std::nullopt;
}

}  // namespace harkwell::shell
