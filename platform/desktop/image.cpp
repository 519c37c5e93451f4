#include "platform/desktop/task.h"
#include "platform/desktop/window_args.h"
#include "platform/desktop/window_services.h"

#include "platform/runtime/runtime.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

namespace harkwell::desktop {

namespace {

namespace fs = std::filesystem;

// What a page's path may make us read and decode: icons and small pictures.
constexpr std::uint64_t kMaxImageFileBytes = 16u << 20;
constexpr std::uint64_t kMaxImagePixels = 4096u * 4096u;

struct Decoded {
  GdkPixbuf* pixbuf = nullptr;  // owned; null on failure
  std::string why;
};

std::string errno_text(int error) { return std::generic_category().message(error); }

// Refuses pictures too large to hold before the decoder allocates them.
void check_pixels(GdkPixbufLoader* loader, int width, int height, gpointer too_large) {
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels) {
    *static_cast<bool*>(too_large) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);  // the loader stops instead of decoding
  }
}

rt::Task<void> run_blocking(std::function<void()> work) { co_await rt::spawn_blocking(std::move(work)); }

Decoded decode(const std::string& bytes);

// Without openat2: every part reached without following any link.
int open_without_links(int dir, const fs::path& relative, int flags) {
  int at = ::dup(dir);
  for (auto it = relative.begin(); at >= 0 && it != relative.end();) {
    const fs::path part = *it;
    const bool last = ++it == relative.end();
    const int next =
        ::openat(at, part.c_str(), last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(at);
    errno = err;
    at = next;
  }
  return at;
}

// The file at `path` (absolute, normalized) opened from the folder that holds it, resolved
// beneath that folder: a link or ".." that leads out of it fails. -1 with `why` otherwise.
int open_within(const fs::path& path, const std::vector<fs::path>& folders, std::string& why) {
  for (const auto& folder : folders) {
    if (!folder.is_absolute()) continue;
    const fs::path relative = path.lexically_relative(folder.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") continue;
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
    // A kernel (or sandbox) without openat2: no link is followed at all.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_without_links(dir, relative, kFlags);
    const int err = errno;
    ::close(dir);
    if (fd >= 0) return fd;
    why = err == EXDEV || err == ELOOP ? "a link leads out of the folder " + folder.string() : errno_text(err);
    return -1;
  }
  why = "not in a folder images are read from";
  return -1;
}

// Blocking: reads a regular file of bounded size and decodes it. Opened without blocking,
// so a FIFO or device named by the page fails at once instead of waiting for a writer.
Decoded read_image(const std::string& path, const std::vector<fs::path>& folders) {
  std::string refused;
  const int fd = open_within(path, folders, refused);
  if (fd < 0) return {nullptr, refused};
  struct stat st{};
  std::string bytes;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
    why = "the file is larger than " + std::to_string(kMaxImageFileBytes) + " bytes";
  } else {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = errno_text(errno);
        break;
      }
      if (n == 0) break;  // the file shrank while it was read
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (!why.empty()) return {nullptr, why};
  return decode(bytes);
}

Decoded decode(const std::string& bytes) {
  std::string why;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool too_large = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(check_pixels), &too_large);
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* pixbuf = written && closed && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) {
    g_object_ref(pixbuf);
  } else if (too_large) {
    why = "the picture has more than " + std::to_string(kMaxImagePixels) + " pixels";
  } else {
    why = error ? error->message : "unknown error";
  }
  g_clear_error(&error);
  g_object_unref(loader);
  return {pixbuf, why};
}

}  // namespace

ImageResource::~ImageResource() {
  if (pixbuf) g_object_unref(static_cast<GdkPixbuf*>(pixbuf));
}

// Read and decoded on the blocking pool: a slow or never-ending file holds up only this call,
// never the main thread. The resource table is the main thread's, so the image joins it there.
rt::Task<Reply> ImageService::load(AppHandle& app, std::string path, std::vector<fs::path> folders,
                                   std::shared_ptr<ResourceTable> table, std::shared_ptr<Lifetime> alive) {
  auto read = [&path, &folders] { return read_image(path, folders); };
  Decoded d = co_await rt::spawn_blocking(std::move(read));
  if (!d.pixbuf) co_return Reply::error("failed to read image " + path + ": " + d.why);
  auto image = std::make_shared<ImageResource>();
  image->path = path;
  image->width = gdk_pixbuf_get_width(d.pixbuf);
  image->height = gdk_pixbuf_get_height(d.pixbuf);
  image->pixbuf = d.pixbuf;
  rt::OneshotReceiver<Reply> added;
  {
    std::lock_guard lock(alive->mutex);
    // The application is going: the call ends unanswered.
    if (!alive->running) co_return Reply::error(kNoAnswerText);
    added = reply_on_main(app, [table, image] { return Reply::json(table->add(image)); });
  }
  auto reply = co_await added.recv();
  co_return reply ? std::move(*reply) : Reply::error(kNoAnswerText);
}

bool ImageService::handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) {
  if (command != "from_path") return false;
  try {
    const auto given = detail::string_arg(call.args, command, "path");
    if (given.empty()) detail::invalid_arg(command, "path", "expected a file path");
    std::error_code ec;
    auto path = std::filesystem::absolute(given, ec).lexically_normal();
    if (ec) path = given;
    respond_with_task(respond, load(app, path.string(), folders_, table_, alive_));
  } catch (const std::exception& e) {
    respond(Reply::error(e.what()));
  }
  return true;
}

// A 1 x 1 PNG: decoding it loads the decoder module that the tray icon's image needs.
constexpr unsigned char kTinyPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0x7a, 0x5e, 0xab, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void ImageService::warm_up(AppHandle&) {
  // On the pool that reads images: this also starts the runtime's threads for the first calls.
  rt::spawn(run_blocking([] {
    Decoded d = decode(std::string(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng));
    if (d.pixbuf) g_object_unref(d.pixbuf);
  }));
}

void ImageService::shutdown(AppHandle&) {
  std::lock_guard lock(alive_->mutex);
  alive_->running = false;
}

}  // namespace harkwell::desktop
