/*
 * Starts a PulseAudio daemon in a temporary folder, points the process at it and runs client tools
 * against it; it also makes, writes and recognises test audio. The constructor spawns the daemon
 * and polls its socket, and changes PULSE_SERVER only once a connection succeeds; the destructor
 * restores the variable, ends the daemon and removes the folder. Daemon and clients go through the
 * same spawn(), but run() waits for a client to end. A noise signal is written as a WAV file,
 * played into the null sink and later located in the captured samples by correlation.
 */
#include "tests/recording/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harkwell::testing {
namespace {

// A successful connect shows that the daemon is listening, which the mere presence of a socket
// file would not.
bool can_connect(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field, which was zeroed above, keeps the path
  // terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::string& log_path) {
  // Everything the child needs is prepared before fork: after it, only exec-safe calls.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  // The pointers are taken only after env_store has its last entry: a growing vector moves its
  // strings, and pointers into short ones would dangle.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Tests run several threads, and another one may hold the allocator's lock at this moment. The
  // child would inherit it locked, so it must not allocate.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
  // The death signal survives the exec, and Linux ties it to the thread that forked: a server
  // started from a short-lived thread would be ended along with that thread.
  if (pid == 0) {
    // A test killed by its timeout must not leave a sound server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Appending lets successive clients share one log. O_CLOEXEC closes this descriptor at the
    // exec, while the copies on 1 and 2 stay open. If the open fails, the child keeps the test's
    // own output.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::optional<std::string> PulseServer::find_binary() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` lets an empty last entry count, which in PATH means the current folder. With "/a:/b" the
  // entries start at 0 and 3; the next start, 6, is past the size of 5 and ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "pulseaudio";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

PulseServer::PulseServer(bool with_null_sink) {
  auto binary = find_binary();
  if (!binary) throw std::runtime_error("no pulseaudio binary");
  char tmpl[] = "/tmp/harkwell-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot create a temporary folder");
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::create_directories(dir_ / "home");
  socket_ = (dir_ / "pulse.sock").string();

  // -n skips the default startup script, so just the modules named here are loaded. The daemon
  // stays up without clients, refuses their requests to exit, and without a pid file can run
  // beside another instance.
  std::vector<std::string> argv = {*binary,
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--use-pid-file=no",
                                   "--log-target=stderr",
                                   "-n",
                                   "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--system=false");
  // The sink runs at 48000, the rate the capture tests write and record at, so no resampling blurs
  // the comparison. Without it there is no output device, which one test needs.
  if (with_null_sink) argv.push_back(std::string("--load=module-null-sink rate=48000 sink_name=") + kSink);
  pid_ = spawn(argv, {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + (dir_ / "home").string()},
               (dir_ / "server.log").string());

  // Waits up to 200 times 50 ms, about 10 s. Checking the child in each round reports a daemon
  // that died at once instead of using up the whole wait.
  for (int i = 0; i < 200 && !can_connect(socket_); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pulseaudio ended at start; see " + (dir_ / "server.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!can_connect(socket_)) throw std::runtime_error("pulseaudio did not come up");

  if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
  ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
}

PulseServer::~PulseServer() {
  if (old_server_)
    ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the daemon still runs, so this allows it 100 times 20 ms, about 2 s,
    // to end on SIGTERM.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the loop already reaped the daemon, this call gives -1, not 0, and no SIGKILL goes to a
    // process id that may be in use again.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // The overload with an error code does not throw, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int PulseServer::run(const std::vector<std::string>& argv) const {
  pid_t pid = spawn(argv, {"PULSE_SERVER=unix:" + socket_, "HOME=" + (dir_ / "home").string()},
                    (dir_ / "clients.log").string());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool that could not be started shows up as 127, from the child's _exit; one ended by a
  // signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns after paplay has ended. It names the null sink, so the server must have been started
// with one.
void PulseServer::play(const std::filesystem::path& wav) const {
  if (run({"paplay", std::string("--device=") + kSink, wav.string()}) != 0)
    throw std::runtime_error("paplay failed; see " + (dir_ / "clients.log").string());
}

void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& samples, unsigned rate) {
  std::ofstream out(path, std::ios::binary);
  // Writes the low byte first whatever the host's byte order: 48000 is 0xBB80 and becomes 80 BB 00
  // 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v));
    out.put(static_cast<char>(v >> 8));
  };
  // Two bytes for each sample: 48000 samples give 96000 data bytes and a RIFF size of 96036, the
  // 36 being the header bytes after that field.
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  // Samples must lie within -1 to 1, as nothing clamps them. -0.5 gives -16383.5, which rounds
  // away from zero to -16384 and is stored as 0xC000.
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
}

// Neighbouring noise samples are unrelated, so the signal matches itself at one offset and hardly
// at others.
std::vector<float> test_signal(std::size_t samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(samples);
  for (auto& s : out) s = dist(rng);
  return out;
}

std::size_t nonzero_count(const std::vector<float>& samples) {
  std::size_t n = 0;
  // A quiet sample that rounds to 0 in the 16-bit file is not counted, one reason why
  // holds_most_of() asks for 97 % and not the full length.
  for (float s : samples) n += s != 0.0f;
  return n;
}

namespace {
// Dividing by both energies makes the result independent of volume, from -1 to 1. Silence on
// either side gives 0 instead of a division by zero. The caller keeps off + n within hay.
double correlation_at(const std::vector<float>& hay, std::size_t off, const float* needle, std::size_t n) {
  double dot = 0, hh = 0, nn = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += double(hay[off + i]) * needle[i];
    hh += double(hay[off + i]) * hay[off + i];
    nn += double(needle[i]) * needle[i];
  }
  return hh > 0 && nn > 0 ? dot / std::sqrt(hh * nn) : 0.0;
}
}  // namespace

Match best_match(const std::vector<float>& captured, const std::vector<float>& needle) {
  Match best;
  if (needle.empty()) return best;
  // Silence on both sides: the needle may stick out at either end (a capture cut short).
  std::vector<float> hay(needle.size(), 0.0f);
  hay.insert(hay.end(), captured.begin(), captured.end());
  hay.resize(hay.size() + needle.size(), 0.0f);
  // Locate a short probe from the middle of the needle first, then score the whole needle there.
  const std::size_t probe_len = std::min<std::size_t>(512, needle.size());
  // Scoring 512 samples at each offset instead of the full needle keeps the search affordable: for
  // 48000 samples it is about 94 times less work.
  const std::size_t probe_at = (needle.size() - probe_len) / 2;
  double best_probe = -1;
  std::size_t best_off = 0;
  // `off` is where the probe lies, so the whole needle has to fit around it. A needle of 1000 has
  // its probe at 244; with 2000 captured samples hay holds 4000, off runs from 244 to 3244 and the
  // needle's start from 0 to 3000.
  for (std::size_t off = probe_at; off + (needle.size() - probe_at) <= hay.size(); ++off) {
    double c = correlation_at(hay, off, needle.data() + probe_at, probe_len);
    if (c > best_probe) {
      best_probe = c;
      best_off = off - probe_at;
    }
  }
  best.offset = best_off;  // in the padded hay: captured offset + needle size
  // Scored against the whole needle, so a missing part lowers the score.
  double dot = 0, hh = 0, nn = 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    dot += double(hay[best_off + i]) * needle[i];
    hh += double(hay[best_off + i]) * hay[best_off + i];
    nn += double(needle[i]) * needle[i];
  }
  // If just half of an even signal was captured, dot and hh are half of nn, and the score is 0.5 /
  // sqrt(0.5), about 0.71.
  best.correlation = hh > 0 ? dot / std::sqrt(hh * nn) : 0.0;
  return best;
}

}  // namespace harkwell::testing
