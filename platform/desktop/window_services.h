// The framework services that need the window system: windows, the tray icon, menus,
// images and the resource table that names them. On the desktop they drive GTK and
// libayatana-appindicator; in the devhost they keep the same state and record each call
// through AppHandle::record_stand_in so tests can read it back.
//
//   plugin:window|get_all_windows                     -> [label, ...]
//   plugin:window|show|unminimize|set_focus|close|destroy|start_dragging|internal_toggle_maximize
//                                                        {label?} (default: the calling window) -> null
//   plugin:image|from_path {path}                     -> resource id (a file in one of the image folders)
//   plugin:menu|new {kind: "Menu", options: {id?, items: [...]}, handler?}  -> [rid, menu id]
//       items: {id?, text, enabled?, handler?} or {item: "Separator"}
//   plugin:tray|new {options: {id?, tooltip?, icon?, menu?, iconAsTemplate?}, handler?}
//                                                     -> [rid, tray id]
//   plugin:tray|get_by_id {id}                        -> rid or null
//   plugin:tray|set_menu {rid, menu: [menu rid, "Menu"] | null}          -> null
//   plugin:tray|set_show_menu_on_left_click {rid, onLeft}               -> null
//   plugin:tray|set_tooltip {rid, tooltip: text | null}                  -> null
//   plugin:tray|remove_by_id {id}                     -> null
//   plugin:resources|close {rid}                      -> null
//
// Every command runs on the main thread (the router's thread), so the table needs no lock;
// image|from_path reads its file elsewhere and answers from the main thread.
#pragma once

#include "platform/desktop/app.h"
#include "platform/runtime/task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::desktop {

// Objects that pages name by a resource id. Ids start at 1 and are never reused: pages
// treat 0 as "none".
class ResourceTable {
 public:
  struct Resource {
    virtual ~Resource() = default;
  };

  // A page could otherwise create objects until memory runs out: past kMaxResources, add
  // throws "too many resources open (<n>): close one first".
  static constexpr std::size_t kMaxResources = 1024;
  std::uint32_t add(std::shared_ptr<Resource> resource);
  // nullptr when the id is unknown or names another kind of resource.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  bool close(std::uint32_t rid);
  std::size_t size() const { return resources_.size(); }

 private:
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> resources_;
};

struct ImageResource final : ResourceTable::Resource {
  ~ImageResource() override;
  std::string path;  // absolute
  int width = 0, height = 0;
  void* pixbuf = nullptr;  // GdkPixbuf*, owned
};

// A menu built from a page's items. A click on an item sends the item's id to the item's
// channel, or to the menu's channel when the item has none.
struct MenuResource final : ResourceTable::Resource {
  struct Item {
    bool separator = false;
    std::string id, text;
    bool enabled = true;
    std::optional<Channel> handler;
    std::function<void()> action;  // a native item: runs on the main thread, needs no page
  };
  ~MenuResource() override;

  // One message per click; false for an unknown, disabled or separator item.
  bool click(std::string_view item_id) const;

  std::string id;
  std::vector<Item> items;
  std::optional<Channel> handler;
  void* widget = nullptr;  // GtkMenu* on the desktop, owned (a floating ref sunk)
};

struct TrayResource final : ResourceTable::Resource {
  ~TrayResource() override;
  std::string id;
  std::string tooltip;
  std::shared_ptr<ImageResource> icon;
  std::shared_ptr<MenuResource> menu;
  bool show_menu_on_left_click = true;
  std::optional<Channel> handler;
  void* indicator = nullptr;  // AppIndicator* on the desktop, owned
  // The GtkMenu the indicator was given (owned): refilled in place on a new menu, since
  // giving the indicator another menu registers the item with the watcher once more.
  void* shown_menu = nullptr;
};

// Appends entries for `menu`'s items to the GtkMenuShell `shell`; a click reaches `menu`.
void fill_menu_widget(void* shell, const std::shared_ptr<MenuResource>& menu);

class WindowService final : public Service {
 public:
  WindowService();
  ~WindowService() override;
  std::string name() const override { return "window"; }
  void setup(AppHandle& app) override;
  bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) override;
  // Marks elements carrying `data-drag-region` as drag handles of their window.
  std::string page_script() const override;
  void shutdown(AppHandle& app) override;

  struct PressTracker;

 private:
  std::unique_ptr<PressTracker> presses_;
};

// from_path reads on the blocking pool (regular files of at most 16 MiB, pictures of at most
// 4096 x 4096 pixels) and adds the image to the table on the main thread. It reads only files
// within `folders` (absolute), reached from the folder without a link that leads out of it.
class ImageService final : public Service {
 public:
  ImageService(std::shared_ptr<ResourceTable> table, std::vector<std::filesystem::path> folders)
      : table_(std::move(table)), folders_(std::move(folders)) {}
  std::string name() const override { return "image"; }
  bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) override;
  void warm_up(AppHandle& app) override;
  void shutdown(AppHandle& app) override;

 private:
  // Reads still running when the application goes no longer reach it.
  struct Lifetime {
    std::mutex mutex;
    bool running = true;
  };
  static rt::Task<Reply> load(AppHandle& app, std::string path, std::vector<std::filesystem::path> folders,
                              std::shared_ptr<ResourceTable> table, std::shared_ptr<Lifetime> alive);
  std::shared_ptr<ResourceTable> table_;
  std::vector<std::filesystem::path> folders_;
  std::shared_ptr<Lifetime> alive_ = std::make_shared<Lifetime>();
};

class MenuService final : public Service {
 public:
  explicit MenuService(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string name() const override { return "menu"; }
  bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) override;

 private:
  std::shared_ptr<ResourceTable> table_;
  std::uint32_t next_menu_ = 1;
};

// One tray icon per id for the life of the process (until removed or its resource closed).
class TrayService final : public Service {
 public:
  explicit TrayService(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string name() const override { return "tray"; }
  bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) override;
  void shutdown(AppHandle& app) override;

  // The tray icon with this id, or nullptr.
  std::shared_ptr<TrayResource> find(std::string_view id);

  // Gives every tray icon a menu of one native "Quit" item running `quit`: the page whose
  // menu it showed has ended, and its items would reach nothing. Main thread; the next
  // page load sets its own menu again.
  void offer_native_quit(std::function<void()> quit);

  // Whether one of our tray icons shows: its indicator is registered with the StatusNotifier
  // watcher (it registers again with a watcher that comes later) and that watcher has a host
  // that shows items. Without one (no icon made yet, a watcher without a panel, an indicator
  // that fell back to an XEmbed icon nobody may show) a hidden window could not come back.
  // Main thread.
  bool icon_shown();

 private:
  std::shared_ptr<ResourceTable> table_;
  std::map<std::string, std::uint32_t, std::less<>> by_id_;
  std::uint32_t next_tray_ = 1;
};

class ResourcesService final : public Service {
 public:
  explicit ResourcesService(std::shared_ptr<ResourceTable> table) : table_(std::move(table)) {}
  std::string name() const override { return "resources"; }
  bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) override;

 private:
  std::shared_ptr<ResourceTable> table_;
};

struct WindowServices {
  std::shared_ptr<ResourceTable> table;
  std::shared_ptr<WindowService> window;
  std::shared_ptr<ImageService> image;
  std::shared_ptr<MenuService> menu;
  std::shared_ptr<TrayService> tray;
  std::shared_ptr<ResourcesService> resources;
};

// Builds the five services over one resource table and registers them with the builder.
// image_folders: the only folders image|from_path reads from.
WindowServices add_window_services(Builder& builder, std::vector<std::filesystem::path> image_folders = {});

}  // namespace harkwell::desktop
