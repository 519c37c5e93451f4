// The desktop's side of asset_swap_bench: a window whose page GETs a 9 MiB asset again and
// again (reading its first piece) while this process exchanges the file's name by rename,
// without pause, with a link to a file outside the folder, then with a FIFO. The page counts
// the answers that carried the outside file's bytes and makes a plain call every second; a
// watchdog thread reports when neither a GET nor a call was answered for 30 s (the window
// hung) and ends the process. Built against another build's library, it measures that one.
//
//   xvfb-run -a build/bench/asset_swap_window_bench [gets=2000]
#include "platform/desktop/desktop.h"
#include "tests/support/page_host.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace harkwell::desktop;
using harkwell::test_support::run_page;
using harkwell::test_support::say;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kPage = R"html(<!doctype html>
<html><head><title>asset swap</title></head><body><script>
(async () => {
  const d = window.__DESKTOP__;
  const url = d.core.convertFileSrc(d.settings.asset);
  setInterval(() => d.core.invoke('plain'), 1000);
  for (const kind of ['link', 'fifo']) {
    await d.core.invoke('race', { kind });
    let served = 0, outside = 0;
    for (let i = 1; i <= d.settings.gets; i++) {
      try {
        const r = await fetch(url);
        if (r.ok) {
          served++;
          const reader = r.body.getReader();
          const { value } = await reader.read();
          if (value && value.includes(79)) outside++;
          await reader.cancel();
        }
      } catch (e) {}
      if (i % 100 === 0 || i === d.settings.gets) await d.core.invoke('progress', { kind, gets: i, served, outside });
    }
    await d.core.invoke('stop');
  }
  await d.core.invoke('done');
})().catch((e) => window.__DESKTOP__.core.invoke('done', { error: String(e) }));
</script></body></html>)html";

}  // namespace

int main(int argc, char** argv) {
  const int gets = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path dir = fs::temp_directory_path() / ("harkwell-swap-window-" + std::to_string(::getpid()));
  fs::create_directories(dir / "assets");
  const fs::path big = fs::weakly_canonical(dir / "assets") / "big.wav", other = big.parent_path() / "other";
  const std::size_t size = 9u << 20;
  std::ofstream(big, std::ios::binary) << std::string(size, 'I');
  std::ofstream(dir / "outside.wav", std::ios::binary) << std::string(size, 'O');

  std::atomic<bool> swapping{false};
  std::thread swapper;
  std::atomic<long long> last_answer{Clock::now().time_since_epoch().count()};
  std::atomic<int> gets_done{0};
  const auto answered = [&] { last_answer = Clock::now().time_since_epoch().count(); };
  std::thread([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (Clock::now() - Clock::time_point(Clock::duration(last_answer.load())) > std::chrono::seconds(30)) {
        say("no GET and no call answered for 30 s, " + std::to_string(gets_done.load()) +
            " GETs of this kind in (counted by hundreds): the window hung");
        const int both = ::open(big.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (both >= 0) ::close(both);
        fs::remove_all(dir);
        std::_Exit(2);
      }
    }
  }).detach();

  Builder b;
  b.identity({"AssetSwap", "1.0.0", "org.harkwell.assetswap"});
  b.window(WindowConfig{});
  b.public_settings({{"asset", big.string()}, {"gets", gets}});
  b.asset_scope([&](const fs::path& p) { return p.parent_path() == big.parent_path(); });
  b.on_command([&](AppHandle& app, Call& call, Responder& respond) {
    answered();
    if (call.command == "race") {
      gets_done = 0;
      fs::remove(other);
      if (call.args.value("kind", "") == "link") {
        fs::create_symlink(dir / "outside.wav", other);
      } else {
        ::mkfifo(other.c_str(), 0600);
      }
      swapping = true;
      swapper = std::thread([&] {
        while (swapping) ::renameat2(AT_FDCWD, big.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
      });
    } else if (call.command == "stop") {
      swapping = false;
      swapper.join();
      if (!fs::is_regular_file(fs::symlink_status(big))) ::renameat2(AT_FDCWD, big.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    } else if (call.command == "progress") {
      gets_done = call.args.value("gets", 0);
      if (gets_done % 1000 == 0 || gets_done == gets) say(call.args.dump());
    } else if (call.command == "done") {
      if (!call.args.is_null() && call.args.contains("error")) say(call.args.dump());
      app.run_on_main([&app] { app.exit(0); });
    } else if (call.command != "plain") {
      return false;
    }
    respond(Reply::json(nullptr));
    return true;
  });
  const int code = run_page(b, kPage, argc, argv);
  fs::remove_all(dir);
  return code;
}
