// A window whose page reads a file over the size served in one read, for the smoke test: once
// as it is, then with a link to another file or a FIFO renamed onto its name right at the
// check (the asset scope makes the swap as it is asked), each time with a call made
// meanwhile. It prints what the page got and exits 0.
#include "platform/desktop/asset.h"
#include "platform/desktop/desktop.h"
#include "tests/support/page_host.h"
#include "tests/support/planted.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace harkwell::desktop;
using harkwell::test_support::run_page;
using harkwell::test_support::say;
using harkwell::test_support::Swap;
namespace fs = std::filesystem;

namespace {

const char* kPage = R"html(<!doctype html>
<html><head><title>asset smoke</title></head><body><script>
(async () => {
  const d = window.__DESKTOP__;
  const report = {};
  for (const swap of ['none', 'link', 'fifo']) {
    await d.core.invoke('arm_swap', { swap });
    const big = fetch(d.core.convertFileSrc(d.settings.asset)).then(async (r) => {
      const bytes = r.ok ? new Uint8Array(await r.arrayBuffer()) : new Uint8Array();
      return { status: r.status, size: bytes.length, outside: bytes.includes(79), inside: bytes.every((b) => b === 73) };
    }, (e) => ({ error: String(e) }));
    const plain = await d.core.invoke('plain');
    report[swap] = { plain, big: await big };
  }
  await d.core.invoke('report', report);
})().catch((e) => window.__DESKTOP__.core.invoke('report', { error: String(e) }));
</script></body></html>)html";

}  // namespace

int main(int argc, char** argv) {
  const fs::path big = fs::weakly_canonical(std::getenv("SMOKE_ASSET"));
  const fs::path outside = std::getenv("SMOKE_OUTSIDE");
  const std::size_t size = kMaxRangeBytes + (1 << 20);
  std::optional<Swap> armed;
  Builder b;
  b.identity({"AssetSmoke", "1.0.0", "org.harkwell.assetsmoke"});
  b.window(WindowConfig{});
  b.public_settings({{"asset", big.string()}});
  b.asset_scope([&](const fs::path& p) {
    if (armed && p == big) harkwell::test_support::swap_in(big, *std::exchange(armed, std::nullopt), outside);
    return p.parent_path() == big.parent_path();
  });
  b.on_command([&](AppHandle& app, Call& call, Responder& respond) {
    if (call.command == "arm_swap") {
      const std::string swap = call.args.value("swap", "");
      armed = swap == "link" ? std::optional(Swap::Link) : swap == "fifo" ? std::optional(Swap::Fifo) : std::nullopt;
      fs::remove(big);
      std::ofstream(big, std::ios::binary) << std::string(size, 'I');
    } else if (call.command == "report") {
      say("page reported: " + call.args.dump());
      app.run_on_main([&app] { app.exit(0); });
    } else if (call.command != "plain") {
      return false;
    }
    respond(Reply::json("answered"));
    return true;
  });
  return run_page(b, kPage, argc, argv);
}
