// Soak of the microphone recording path: hours of audio pushed through append_audio_data as
// the note page sends it (2,048-sample buffers as JSON byte arrays, one call at a time, in
// order, through the router and the dispatcher), at the page's rate sped up. Then the file is
// read back sample by sample: every sample carries its own index, so lost, duplicated and
// reordered samples are counted exactly (goal 0). Also prints the native side's CPU share
// (process CPU minus the page stand-in's own work, per second of audio, as % of one core).
//
//   build/bench/soak_bench [hours=2] [speed-up=60] [folder=$TMPDIR]
#include "src/lib/dispatcher.h"
#include "src/lib/shell.h"
#include "tests/support/fake_app.h"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace harkwell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSamples = 2048;  // the page's ScriptProcessor buffer
constexpr double kRate = 48000.0;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The body the page sends: {"filepath": ..., "audioData": [byte, byte, ...]}, each sample's
// four bytes being its index (little-endian).
std::string body_for(const std::string& path_json, std::uint64_t first) {
  std::string body;
  body.reserve(kBufferSamples * 4 * 4 + 100);
  body += "{\"filepath\":" + path_json + ",\"audioData\":[";
  char number[8];
  for (std::size_t i = 0; i < kBufferSamples; ++i) {
    const auto v = static_cast<std::uint32_t>(first + i);
    for (int b = 0; b < 4; ++b) {
      const int n = std::snprintf(number, sizeof number, "%u", (v >> (8 * b)) & 0xFFu);
      if (i || b) body += ',';
      body.append(number, static_cast<std::size_t>(n));
    }
  }
  body += "]}";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 2.0;
  const double speed_up = argc > 2 ? std::atof(argv[2]) : 60.0;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const std::uint64_t calls = static_cast<std::uint64_t>(hours * 3600.0 * kRate / kBufferSamples);
  const auto interval = std::chrono::duration<double>(kBufferSamples / kRate / speed_up);

  const fs::path dir = folder / ("harkwell-soak-" + std::to_string(getpid()));
  fs::create_directories(dir);
  context::AppDirs dirs{dir, dir, dir, dir, dir, dir};
  auto ctx = std::make_shared<const context::ApplicationContext>(
      context::build_app_context(context::Settings{}, dirs, context::embedded_ui_files()));
  desktop::Builder builder;
  shell::configure(builder, ctx);
  test_support::FakeApp app(builder);
  desktop::Router router(app, builder);
  const std::string path = (dir / "mic-soak.wav").string();
  const std::string path_json = desktop::Json(path).dump();

  auto route = [&](const std::string& command, desktop::Json args, std::string text = {}) {
    test_support::Pending p;
    desktop::Call c;
    c.command = command;
    c.window_label = "main";
    c.page = "soak";
    if (text.empty()) {
      c.args = std::move(args);
    } else {
      c.args = nullptr;
      c.json_text = std::move(text);  // how both transports hand over this command's body
    }
    router.route(std::move(c), p.responder);
    return p.future.get();
  };

  std::printf("soak: %.2f h of audio (%llu calls of %zu samples) at %.0fx the page's rate into %s\n", hours,
              static_cast<unsigned long long>(calls), kBufferSamples, speed_up, path.c_str());
  std::fflush(stdout);
  if (!route("initialize_audio_file", {{"filepath", path}}).ok()) {
    std::fprintf(stderr, "soak: cannot open %s\n", path.c_str());
    return 1;
  }

  // The page: a buffer every `interval`, queued in order; the queue is sent one call at a time.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool produced_all = false;
  std::size_t deepest = 0;
  double page_cpu = 0;
  const double cpu_before = process_cpu_seconds();
  const auto started = Clock::now();
  std::thread page([&] {
    auto next = Clock::now();
    for (std::uint64_t call = 0; call < calls; ++call) {
      std::this_thread::sleep_until(next);
      next += std::chrono::duration_cast<Clock::duration>(interval);
      std::string body = body_for(path_json, call * kBufferSamples);
      std::lock_guard lock(mutex);
      queue.push_back(std::move(body));
      deepest = std::max(deepest, queue.size());
      cv.notify_one();
    }
    std::lock_guard lock(mutex);
    produced_all = true;
    page_cpu += thread_cpu_seconds();
    cv.notify_one();
  });

  std::uint64_t failed = 0, sent = 0;
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return !queue.empty() || produced_all; });
      if (queue.empty()) break;
      body = std::move(queue.front());
      queue.pop_front();
    }
    const auto reply = route("append_audio_data", nullptr, std::move(body));
    ++sent;
    if (!reply.ok()) {
      if (failed++ < 5) std::fprintf(stderr, "soak: call %llu failed: %s\n", static_cast<unsigned long long>(sent), reply.data.c_str());
    }
    if (sent % 20000 == 0) {
      std::printf("  %llu/%llu calls\n", static_cast<unsigned long long>(sent), static_cast<unsigned long long>(calls));
      std::fflush(stdout);
    }
  }
  page.join();
  const auto finalized = route("finalize_audio_file", {{"filepath", path}});
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const double native_cpu = process_cpu_seconds() - cpu_before - page_cpu;
  const double audio_seconds = static_cast<double>(calls * kBufferSamples) / kRate;

  // Sample by sample: each should be the next index.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> header(68);
  in.read(reinterpret_cast<char*>(header.data()), 68);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(header[at]) | std::uint32_t(header[at + 1]) << 8 | std::uint32_t(header[at + 2]) << 16 |
           std::uint32_t(header[at + 3]) << 24;
  };
  const std::uint64_t file_size = fs::file_size(path);
  std::uint64_t expected = 0, read = 0, lost = 0, duplicated = 0;
  std::vector<std::uint32_t> block(1 << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
    const auto n = static_cast<std::size_t>(in.gcount()) / 4;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t want = static_cast<std::uint32_t>(expected), got = block[i];
      if (got == want) {
        ++expected;
      } else if (static_cast<std::int32_t>(got - want) > 0) {  // a jump ahead: the gap is lost
        lost += got - want;
        expected += got - want + 1;
      } else {
        ++duplicated;  // a sample seen already (or out of order)
      }
    }
    read += n;
  }
  const std::uint64_t total = calls * kBufferSamples;
  if (expected < total) lost += total - expected;

  std::printf("soak: %.0f s of audio in %.1f s (%.1fx real time), %llu calls, %llu failed, deepest queue %zu\n",
              audio_seconds, wall, audio_seconds / wall, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(failed), deepest);
  std::printf("soak: finalize: %s\n", finalized.ok() ? "ok" : finalized.data.c_str());
  std::printf("soak: file %llu bytes, RIFF size %u, data size %u (expected %llu)\n",
              static_cast<unsigned long long>(file_size), u32(4), u32(64),
              static_cast<unsigned long long>(total * 4));
  std::printf("soak: samples read %llu of %llu: lost %llu, duplicated or reordered %llu\n",
              static_cast<unsigned long long>(read), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(duplicated));
  std::printf("soak: native CPU %.1f s = %.3f%% of one core at real time (%.1f us a call)\n", native_cpu,
              100.0 * native_cpu / audio_seconds, 1e6 * native_cpu / static_cast<double>(sent));
  std::error_code ec;
  fs::remove_all(dir, ec);
  const bool good = finalized.ok() && failed == 0 && lost == 0 && duplicated == 0 && read == total &&
                    u32(64) == total * 4 && u32(4) == total * 4 + 60;
  std::printf("soak: %s\n", good ? "every sample once, in order" : "FAULTS FOUND");
  return good ? 0 : 1;
}
