// What the smoke hosts share: one line on standard output per step, for the test reading
// them, and one page of their own served as the window's index.
#pragma once

#include "platform/desktop/desktop.h"

#include <cstdio>
#include <memory>
#include <string>

namespace harkwell::test_support {

inline void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class SinglePage final : public desktop::UiFileProvider {
 public:
  explicit SinglePage(const char* html) : html_(html) {}
  std::optional<desktop::UiFile> get(std::string_view path) const override {
    if (path == "/index.html") return desktop::UiFile{html_, "text/html"};
    return std::nullopt;
  }

 private:
  const char* html_;
};

// Runs the application with `html` as its only page, until it exits.
inline int run_page(desktop::Builder& builder, const char* html, int argc, char** argv) {
  return desktop::run_desktop(builder, {std::make_shared<SinglePage>(html), {argv, argv + argc}});
}

}  // namespace harkwell::test_support
