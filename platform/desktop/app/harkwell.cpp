#include "platform/desktop/app/configure.h"
#include "platform/desktop/desktop.h"

int main(int argc, char** argv) {
  harkwell::desktop::Builder builder;
  harkwell::app::configure(builder);
  return harkwell::desktop::run_desktop(builder, {harkwell::app::ui_files(), {argv, argv + argc}});
}
