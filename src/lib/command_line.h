// The options `harkwell` answers itself, before any start-up: --help and --version print and
// exit 0 without starting or contacting an instance; any other option is an error (exit 2).
// Everything else (a harkwell:// link) goes on to start-up unchanged.
#pragma once

#include "context/settings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace harkwell::shell {

struct CommandLineAnswer {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

std::string usage_text(const std::string& program);

// The line start-up prints once when settings the sign-in needs are empty, naming them and
// the settings file (the sign-in page says the same without the path); nullopt when none are.
std::optional<std::string> sign_in_settings_notice(const context::Settings& settings,
                                                   const std::filesystem::path& settings_file);
// The answer to give and end with, or nullopt: start the application with the arguments.
std::optional<CommandLineAnswer> check_command_line(const std::vector<std::string>& args);

}  // namespace harkwell::shell
