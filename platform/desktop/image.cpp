#include "platform/desktop/window_args.h"
#include "platform/desktop/window_services.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

namespace harkwell::desktop {

ImageResource::~ImageResource() {
  if (pixbuf) g_object_unref(static_cast<GdkPixbuf*>(pixbuf));
}

bool ImageService::handle(AppHandle&, std::string_view command, Call& call, Responder& respond) {
  if (command != "from_path") return false;
  try {
    const auto given = detail::string_arg(call.args, command, "path");
    if (given.empty()) detail::invalid_arg(command, "path", "expected a file path");
    std::error_code ec;
    auto path = std::filesystem::absolute(given, ec).lexically_normal();
    if (ec) path = given;
    // Decoded now, so a missing or broken file fails this call rather than a later one.
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) {
      std::string why = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw detail::CommandError("failed to read image " + path.string() + ": " + why);
    }
    auto image = std::make_shared<ImageResource>();
    image->path = path.string();
    image->width = gdk_pixbuf_get_width(pixbuf);
    image->height = gdk_pixbuf_get_height(pixbuf);
    image->pixbuf = pixbuf;
    respond(Reply::json(table_->add(std::move(image))));
  } catch (const std::exception& e) {
    respond(Reply::error(e.what()));
  }
  return true;
}

}  // namespace harkwell::desktop
