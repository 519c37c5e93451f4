// The window-bound services against a headless application: argument handling, errors,
// the resource table, menu clicks reaching their channels, and what the stand-ins record.
#include "platform/desktop/window_services.h"
#include "tests/support/fake_app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace harkwell::desktop;
using harkwell::test_support::FakeApp;
namespace fs = std::filesystem;

namespace {

// Drives the window, tray, menu, image and resource services through the same handle call a page's
// command would take, with no real window. Harness registers the services on a Builder, builds a
// FakeApp from it and turns a key such as "tray|new" into a Call; the reply comes back through a
// future while the harness runs the queued main-loop work. Effects are read from three places: the
// fake application's window log and records, the shared resource table, and the channel messages
// kept by the bridge. Objects refer to one another by the resource ids that earlier replies
// returned.
struct ChannelMessage {
  std::string page;
  std::uint64_t id;
  Json message;
};

// Stands in for the way back to the page: channel messages are kept in the order sent, and events
// are dropped because no test here looks at them.
class RecordingBridge final : public Bridge {
 public:
  void emit(const std::optional<std::string>&, const std::string&, const Json&) override {}
  void channel_send(const std::string& page, std::uint64_t id, const Json& message) override {
    sent.push_back({page, id, message});
  }
  std::vector<ChannelMessage> sent;
};

// The test's scratch folder (TempDir): the one folder images are read from unless a test names others.
fs::path scratch_folder() { return fs::temp_directory_path() / ("harkwell-winsvc-" + std::to_string(::getpid())); }

// The services as a page reaches them: every call comes from the window "main" of page "p1".
struct Harness {
  // add_window_services fills the builder while the members are being initialised, so the
  // application, which is declared later, is built from a builder that already holds the services.
  // The two windows let a test tell the caller's own window, "main", from a named one.
  explicit Harness(std::vector<fs::path> image_folders = {scratch_folder()})
      : services(add_window_services(builder, std::move(image_folders))) {
    app.add_window("main");
    app.add_window("second");
  }

  // The declaration order matters: members are initialised from top to bottom, services needs a
  // finished builder, and app needs a builder that already has its services.
  Builder builder;
  WindowServices services;
  // Queued keeps work posted to the main loop waiting until run_queued is called, so a test can
  // look at the state between the answer and the act.
  FakeApp app{builder, {}, FakeApp::MainLoop::Queued};
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();

  // nullopt when the service does not know the command.
  std::optional<Reply> call(const std::string& key, Json args = Json::object()) {
    // Splits "window|show" into the service name "window" and the command "show"; the Call itself
    // carries the full "plugin:window|show".
    const auto bar = key.find('|');
    const std::string name = key.substr(0, bar), command = key.substr(bar + 1);
    for (const auto& s : builder.services_) {
      if (s->name() != name) continue;
      Call c;
      c.command = "plugin:" + key;
      c.args = std::move(args);
      c.window_label = "main";
      c.page = "p1";
      c.bridge = bridge;
      harkwell::test_support::Pending pending;
      // A refused command yields nullopt, which keeps "not known" apart from an error reply. The
      // Call and the pending answer are local, so the loop below stays here until the answer has
      // come or time is up.
      if (!s->handle(app, command, c, pending.responder)) return std::nullopt;
      // Some answers come later, from the main loop (image|from_path reads elsewhere first).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // This thread plays the main loop: it waits a millisecond for the answer and, if there is
      // none, runs the queue. An answer given at once never enters the body, so whatever the
      // command queued stays queued.
      while (pending.future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < give_up) {
        app.run_queued();
      }
      // The loop ends on an answer or on the deadline, and this tells which. Without it, get()
      // would block for good on an answer that never comes.
      if (pending.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << key << " gave no answer";
        return std::nullopt;
      }
      return pending.future.get();
    }
    ADD_FAILURE() << "no service " << name;
    return std::nullopt;
  }
  // Null is also a proper result of many commands, so a failure is told by ADD_FAILURE and not by
  // the returned value. The test goes on after it.
  Json ok(const std::string& key, Json args = Json::object()) {
    auto r = call(key, std::move(args));
    if (!r || !r->ok()) {
      ADD_FAILURE() << key << " failed: " << (r ? r->data : "not handled");
      return nullptr;
    }
    return r->value;
  }
  // The opposite of ok: success and an unknown command both count as test failures, and the error
  // text is returned for comparison.
  std::string error(const std::string& key, Json args) {
    auto r = call(key, std::move(args));
    if (!r || r->ok()) {
      ADD_FAILURE() << key << " did not fail";
      return {};
    }
    return r->data;
  }
};

// Creates the folder that a default Harness may read images from. The path depends on the process
// id alone, so two of these alive at once would share a folder, and the first to go would delete
// it for both.
class TempDir {
 public:
  TempDir() : path_(scratch_folder()) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path write_png(const fs::path& path, int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  // The colour is read as RGBA, so this is opaque red.
  gdk_pixbuf_fill(pixbuf, 0xff0000ff);
  // The first nullptr declines error details; the second ends the variable list of save options,
  // which the function needs to know where to stop.
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  return path;
}

TEST(WindowCommands, ActOnTheNamedWindowOrTheCallersOwn) {
  struct Case {
    std::string command;
    Json args;
    std::vector<std::string> acted;  // the window calls made at once
    Json recorded;                   // the stand-in record, or null
  };
  const std::vector<Case> cases = {
      {"show", {{"label", "second"}}, {"second:show"}, nullptr},
      {"unminimize", {{"label", "main"}}, {"main:unminimize"}, nullptr},
      {"set_focus", Json::object(), {"main:set_focus"}, nullptr},
      {"start_dragging", {{"label", "second"}}, {}, {{"window", "second"}, {"call", "start_dragging"}}},
      {"internal_toggle_maximize", Json::object(), {}, {{"window", "main"}, {"call", "internal_toggle_maximize"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh harness for each case, so both logs hold the effects of one call and can be compared
    // whole.
    Harness h;
    EXPECT_EQ(h.ok("window|" + c.command, c.args), nullptr);
    EXPECT_EQ(h.app.window_log, c.acted);
    // A null in the table means that no record at all may exist, hence the empty array.
    EXPECT_EQ(h.app.records, c.recorded.is_null() ? Json::array() : Json::array({c.recorded}));
  }
  Harness h;
  EXPECT_EQ(h.ok("window|get_all_windows"), Json::parse(R"(["main","second"])"));
  EXPECT_EQ(h.error("window|show", {{"label", "nope"}}), "window not found: nope");
  EXPECT_EQ(h.error("window|show", {{"label", 3}}), "invalid args `label` for command `show`: expected a string");
  EXPECT_FALSE(h.call("window|maximize").has_value());
  // Covers the listing, the two bad labels and the unknown command together: none of them touched
  // a window.
  EXPECT_TRUE(h.app.window_log.empty());
}

TEST(WindowCommands, CloseAndDestroyAnswerBeforeTheyAct) {
  Harness h;
  // The caller's page must have its answer before its window goes.
  EXPECT_EQ(h.ok("window|close", {{"label", "main"}}), nullptr);
  EXPECT_EQ(h.ok("window|destroy", {{"label", "main"}}), nullptr);
  // Harness::call runs the queue only while an answer is outstanding, so an empty log here shows
  // that both answers came while the work was still waiting.
  EXPECT_TRUE(h.app.window_log.empty());
  h.app.run_queued();
  EXPECT_EQ(h.app.window_log, (std::vector<std::string>{"main:close", "main:destroy"}));
  // The label is checked before the answer is given, so an unknown window fails at once and not
  // later in the queue.
  EXPECT_EQ(h.error("window|destroy", {{"label", "gone"}}), "window not found: gone");
}

// Follows one tray from creation to removal and back. Replies to tray|new and menu|new are pairs
// of resource id and name; later calls use the first, lookups by name the second.
TEST(TrayAndMenu, ThePagesTrayFlowKeepsOneTrayPerIdAndRecordsIt) {
  TempDir dir;
  const auto icon = write_png(dir.path() / "tray.png", 4, 3);
  Harness h;
  // No tray with that id yet: the lookup succeeds with null and is not an error.
  EXPECT_EQ(h.ok("tray|get_by_id", {{"id", "main-tray"}}), nullptr);
  const Json image = h.ok("image|from_path", {{"path", icon.string()}});
  ASSERT_TRUE(image.is_number_unsigned());
  // The stored image has the width of the 4x3 picture written above, so the id leads to decoded
  // data and not just to a path.
  EXPECT_EQ(h.services.table->get<ImageResource>(image.get<std::uint32_t>())->width, 4);

  const Json tray = h.ok("tray|new", {{"options", {{"id", "main-tray"}, {"tooltip", "Harkwell"}, {"icon", image},
                                                   {"iconAsTemplate", true}}},
                                      {"handler", "__CHANNEL__:1"}});
  ASSERT_TRUE(tray.is_array() && tray.size() == 2) << tray;
  EXPECT_EQ(tray[1], "main-tray");
  // Zero is not handed out as a resource id, and the tray's differs from the image's because both
  // kinds share one table.
  EXPECT_NE(tray[0], 0);
  EXPECT_NE(tray[0], image);
  EXPECT_EQ(h.ok("tray|get_by_id", {{"id", "main-tray"}}), tray[0]);
  EXPECT_EQ(h.error("tray|new", {{"options", {{"id", "main-tray"}}}}), "a tray icon with id main-tray already exists");

  const Json menu = h.ok("menu|new", {{"kind", "Menu"},
                                      {"options",
                                       {{"items", Json::parse(R"([{"id":"open","text":"Open","handler":"__CHANNEL__:2"},
                                                                 {"item":"Separator"},
                                                                 {"id":"version","text":"Harkwell v1","enabled":false}])")}}},
                                      {"handler", "__CHANNEL__:3"}});
  ASSERT_TRUE(menu.is_array() && menu.size() == 2) << menu;
  EXPECT_EQ(h.ok("tray|set_menu", {{"rid", tray[0]}, {"menu", {menu[0], "Menu"}}}), nullptr);
  EXPECT_EQ(h.ok("tray|set_show_menu_on_left_click", {{"rid", tray[0]}, {"onLeft", true}}), nullptr);
  EXPECT_EQ(h.ok("tray|set_tooltip", {{"rid", tray[0]}, {"tooltip", "Recording"}}), nullptr);
  EXPECT_EQ(h.services.tray->find("main-tray")->menu->id, menu[1]);
  // A refused menu leaves the attached one in place.
  EXPECT_EQ(h.error("tray|set_menu", {{"rid", tray[0]}, {"menu", {image, "Menu"}}}),
            "resource id " + image.dump() + " is not a menu");
  // Looked up again after the refusal, since the check of the new menu has to come before the old
  // one is replaced.
  EXPECT_EQ(h.services.tray->find("main-tray")->menu->id, menu[1]);

  const std::string menu_id = menu[1];
  // The list is complete and in order: lookups, the image read, the duplicate tray and the refused
  // menu leave no record. The menu's id is generated, so it is taken from the reply. Item handlers
  // are not recorded, and an item sent without "enabled" is recorded as enabled.
  const Json expected = Json::array({
      {{"service", "tray"}, {"call", "new"}, {"id", "main-tray"}, {"tooltip", "Harkwell"},
       {"icon", fs::absolute(icon).lexically_normal().string()}, {"menu", nullptr}},
      {{"service", "menu"}, {"call", "new"}, {"id", menu_id},
       {"items", Json::parse(R"([{"id":"open","text":"Open","enabled":true},{"item":"Separator"},
                                 {"id":"version","text":"Harkwell v1","enabled":false}])")}},
      {{"service", "tray"}, {"call", "set_menu"}, {"id", "main-tray"}, {"menu", menu_id}},
      {{"service", "tray"}, {"call", "set_show_menu_on_left_click"}, {"id", "main-tray"}, {"onLeft", true}},
      {{"service", "tray"}, {"call", "set_tooltip"}, {"id", "main-tray"}, {"tooltip", "Recording"}},
  });
  EXPECT_EQ(h.app.records, expected);

  // Removed, the id is free again; the removed tray's resource id no longer answers.
  EXPECT_EQ(h.ok("tray|remove_by_id", {{"id", "main-tray"}}), nullptr);
  EXPECT_EQ(h.ok("tray|get_by_id", {{"id", "main-tray"}}), nullptr);
  EXPECT_EQ(h.error("tray|set_tooltip", {{"rid", tray[0]}, {"tooltip", "x"}}),
            "resource id " + tray[0].dump() + " is not a tray icon");
  // The same name gets a new resource id, so an id held from the removed tray cannot come to mean
  // the new one.
  const Json again = h.ok("tray|new", {{"options", {{"id", "main-tray"}, {"menu", menu[0]}}}});
  EXPECT_NE(again[0], tray[0]);
  // Without options the service makes up a name. It is tray-1 although two trays with names of
  // their own were made before.
  EXPECT_EQ(h.ok("tray|new", Json::object())[1], "tray-1");
}

// Channel 7 belongs to "open" itself, and 9 to the menu, which serves "plain" because that item
// has no handler. Channel 8 must stay silent because its item is disabled.
TEST(TrayAndMenu, AClickSendsOneMessageToItsItemsChannelOrElseTheMenus) {
  Harness h;
  const Json menu = h.ok("menu|new", {{"options",
                                       {{"items", Json::parse(R"([{"id":"open","text":"Open","handler":"__CHANNEL__:7"},
                                                                 {"id":"plain","text":"Plain"},
                                                                 {"item":"Separator"},
                                                                 {"id":"off","text":"Off","enabled":false,"handler":"__CHANNEL__:8"}])")}}},
                                      {"handler", "__CHANNEL__:9"}});
  auto m = h.services.table->get<MenuResource>(menu[0].get<std::uint32_t>());
  ASSERT_TRUE(m);
  struct Case {
    std::string item;
    bool sent;
    std::uint64_t channel;
  };
  for (const auto& c : std::vector<Case>{{"open", true, 7}, {"plain", true, 9}, {"off", false, 0}, {"nope", false, 0}}) {
    SCOPED_TRACE(c.item);
    // Dropped before each click, so the size check below counts the messages of this click alone.
    h.bridge->sent.clear();
    // click reports whether a message went out: false for a disabled item and for an id the menu
    // does not have.
    EXPECT_EQ(m->click(c.item), c.sent);
    ASSERT_EQ(h.bridge->sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(h.bridge->sent[0].page, "p1");
      EXPECT_EQ(h.bridge->sent[0].id, c.channel);
      EXPECT_EQ(h.bridge->sent[0].message, c.item);
    }
  }
}

// The page that made the tray's menu ended: its items would reach nothing, so the tray offers
// a Quit of its own, which needs no page.
TEST(TrayAndMenu, AnEndedPagesMenuGivesWayToANativeQuit) {
  Harness h;
  const Json menu = h.ok("menu|new", {{"options", {{"items", Json::parse(R"([{"id":"quit","text":"Quit","handler":"__CHANNEL__:7"}])")}}}});
  const Json tray = h.ok("tray|new", {{"options", {{"id", "main-tray"}, {"menu", menu[0]}}}});
  int quits = 0;
  // Replaces the attached menu on the spot; the tray is looked up afterwards to see the new one.
  h.services.tray->offer_native_quit([&] { ++quits; });
  auto t = h.services.tray->find("main-tray");
  ASSERT_TRUE(t && t->menu);
  ASSERT_EQ(t->menu->items.size(), 1u);
  EXPECT_EQ(t->menu->items[0].text, "Quit");
  h.bridge->sent.clear();
  // The page's item also has the id "quit", so the id alone does not tell the two menus apart. The
  // counter and the empty message list show that the native item was clicked.
  EXPECT_TRUE(t->menu->click("quit"));
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(h.bridge->sent.empty());
  // The next page load sets its own menu again.
  EXPECT_EQ(h.ok("tray|set_menu", {{"rid", tray[0]}, {"menu", menu[0]}}), Json(nullptr));
  EXPECT_EQ(h.services.tray->find("main-tray")->menu->items[0].handler.has_value(), true);
}

// Uses a real image and a real tray, so that the "is not a" cases fail on the kind of resource and
// not on a missing id.
TEST(TrayAndMenu, BadArgumentsAndUnknownResourcesFailWithClearTexts) {
  TempDir dir;
  const auto icon = write_png(dir.path() / "i.png", 2, 2);
  std::ofstream(dir.path() / "not-image.png") << "plain text";
  Harness h;
  const Json image = h.ok("image|from_path", {{"path", icon.string()}});
  const Json tray = h.ok("tray|new", {{"options", {{"id", "t"}}}});
  const std::string img = image.dump();
  struct Case {
    std::string key;
    Json args;
    std::string error;  // the start of the error text
  };
  // In the item cases the extra pair of braces makes `items` an array with one object inside; with
  // one pair less it would be an object and fail earlier with "expected an array".
  const std::vector<Case> cases = {
      {"image|from_path", Json::object(), "invalid args `path` for command `from_path`: command from_path missing required key path"},
      {"image|from_path", {{"path", (dir.path() / "missing.png").string()}}, "failed to read image " + (dir.path() / "missing.png").string() + ": "},
      {"image|from_path", {{"path", (dir.path() / "not-image.png").string()}}, "failed to read image "},
      {"menu|new", {{"kind", "Submenu"}}, "invalid args `kind` for command `new`: unsupported menu kind Submenu"},
      {"menu|new", {{"options", {{"items", "Open"}}}}, "invalid args `items` for command `new`: expected an array"},
      {"menu|new", {{"options", {{"items", {{{"id", "a"}}}}}}}, "invalid args `text` for command `new`"},
      {"menu|new", {{"options", {{"items", {{{"item", "Quit"}}}}}}}, "invalid args `items[0]` for command `new`: unsupported predefined item \"Quit\""},
      {"menu|new", {{"options", {{"items", {{{"text", "A"}, {"handler", "not a channel"}}}}}}}, "invalid args `items[0].handler` for command `new`: expected a channel"},
      {"menu|new", {{"options", {{"items", {{{"id", "a"}, {"text", "A"}}, {{"id", "a"}, {"text", "B"}}}}}}}, "invalid args `items` for command `new`: duplicate item id a"},
      {"tray|new", {{"options", {{"icon", tray[0]}}}}, "resource id " + tray[0].dump() + " is not an image"},
      {"tray|new", {{"options", {{"icon", -1}}}}, "invalid args `icon` for command `new`: expected a resource id"},
      {"tray|set_menu", {{"rid", image}, {"menu", nullptr}}, "resource id " + img + " is not a tray icon"},
      {"tray|set_menu", {{"rid", tray[0]}, {"menu", {image, "Menu"}}}, "resource id " + img + " is not a menu"},
      {"tray|set_menu", {{"rid", tray[0]}, {"menu", {image, "Submenu"}}}, "invalid args `menu` for command `set_menu`"},
      {"tray|set_show_menu_on_left_click", {{"rid", tray[0]}}, "invalid args `onLeft` for command `set_show_menu_on_left_click`"},
      {"tray|set_tooltip", {{"rid", "1"}}, "invalid args `rid` for command `set_tooltip`: expected a resource id"},
      {"tray|get_by_id", Json::object(), "invalid args `id` for command `get_by_id`"},
      {"resources|close", {{"rid", 999}}, "resource id 999 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.args.dump());
    const std::string text = h.error(c.key, c.args);
    // Only the start is compared, because some texts go on with details that the table leaves
    // open, such as the reason a file could not be read.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
  }
  // A known service with an unknown command gives no reply at all, which differs from the error
  // texts above.
  EXPECT_FALSE(h.call("tray|set_icon").has_value());
  EXPECT_FALSE(h.call("resources|open").has_value());
}

// A PNG that announces a width x height picture and holds almost no data.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // Appends the number with its highest byte first, as PNG stores it: 100000 is 0x000186A0 and
  // becomes 00 01 86 A0.
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](const std::string& type_and_data) {
    // The length field counts the data without the four letters of the type: the header passes 4 +
    // 8 + 5 = 17 bytes and announces 13, and IEND announces 0.
    be32(png, static_cast<std::uint32_t>(type_and_data.size() - 4));
    png += type_and_data;
    // Computes the CRC-32 that PNG expects over type and data, without the length, one bit at a
    // time, and stores it inverted. A wrong checksum could make the decoder reject the file before
    // its size is judged.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type_and_data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    be32(png, ~crc);
  };
  std::string header = "IHDR";
  be32(header, width);
  be32(header, height);
  // The length is given because the literal holds zero bytes, and a string built from it without
  // one would stop at the first.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  chunk(header);
  chunk(std::string("IDAT\x78\x9c\x03\x00", 8));  // the decoder learns the size at the first data
  chunk("IEND");
  return png;
}

// A page names the file: whatever it is, the call answers, and only a readable picture of
// bounded size becomes an image.
TEST(Images, OnlyBoundedRegularFilesAreReadAndNeverOnTheMainThread) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir.path() / "big.png";
  std::ofstream(big).close();
  // One byte past the limit of 16777216. Growing the empty file this way needs no 16 MB buffer.
  fs::resize_file(big, (16u << 20) + 1);
  const fs::path huge = dir.path() / "huge.png";
  // 100000 x 100000 is 10,000,000,000 pixels, about 40 GB at four bytes each, announced by a file
  // of a few dozen bytes. The refusal must therefore come from the announced size, before the
  // pixels are allocated.
  std::ofstream(huge, std::ios::binary) << png_header_only(100000, 100000);
  struct Case {
    fs::path path;
    std::string why;
  };
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},  // opening it for reading would wait for a writer
      {dir.path(), "not a regular file"},
      {big, "the file is larger than 16777216 bytes"},
      {huge, "the picture has more than 16777216 pixels"},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(h.error("image|from_path", {{"path", c.path.string()}}),
              "failed to read image " + c.path.string() + ": " + c.why);
  }
  // None of the four failed reads left an entry behind.
  EXPECT_EQ(h.services.table->size(), 0u);

  // The handler returns before the file is read; the image joins the table on the main loop.
  const auto icon = write_png(dir.path() / "i.png", 3, 2);
  Call call;
  call.command = "plugin:image|from_path";
  call.args = {{"path", icon.string()}};
  harkwell::test_support::Pending pending;
  // Goes to the service directly and not through Harness::call, so the return of the handler and
  // the later answer are separate steps. The queue is then run by hand until the image has its id.
  ASSERT_TRUE(h.services.image->handle(h.app, "from_path", call, pending.responder));
  while (pending.future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) h.app.run_queued();
  const Reply added = pending.future.get();
  ASSERT_TRUE(added.ok()) << added.data;
  const auto image = h.services.table->get<ImageResource>(added.value.get<std::uint32_t>());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
}

// A page names the path: only files of the folders the application gave are read, reached
// from the folder itself, so neither ".." nor a link (swapped in or planted) leads out of it.
TEST(Images, OnlyTheGivenFoldersAreReadWithoutLinksOut) {
  // Sets up one allowed folder with two neighbours. "resources-other" is there because its path
  // begins with the text of "resources", so a comparison of plain strings would let it in.
  TempDir dir;
  const fs::path allowed = dir.path() / "resources", outside = dir.path() / "home";
  fs::create_directories(allowed / "icons");
  fs::create_directories(outside);
  fs::create_directories(dir.path() / "resources-other");
  write_png(allowed / "icons" / "tray.png", 2, 2);
  write_png(outside / "photo.png", 2, 2);
  write_png(dir.path() / "resources-other" / "x.png", 2, 2);
  // A relative target counts from the link's own folder: this one stays inside the allowed folder,
  // while ../home/photo.png below leaves it.
  fs::create_symlink("icons/tray.png", allowed / "inner-link.png");
  fs::create_symlink(outside / "photo.png", allowed / "link-out.png");
  fs::create_symlink("../home/photo.png", allowed / "relative-link-out.png");
  // Here the link is a folder in the middle of the path, so checking just the last component would
  // miss it.
  fs::create_symlink(outside, allowed / "folder-link-out");
  struct Case {
    fs::path path;
    std::string why;  // empty: read
  };
  const std::string out = "a link leads out of the folder " + allowed.string();
  // Two refusals are told apart. Paths that lie outside once ".." is folded away are "not in a
  // folder"; paths that look inside but pass through a link to the outside get the link message.
  // Dots that stay inside, as in icons/../icons/tray.png, are fine.
  const std::vector<Case> cases = {
      {allowed / "icons" / "tray.png", ""},
      {allowed / "inner-link.png", ""},
      {allowed / "icons" / ".." / "icons" / "tray.png", ""},
      {outside / "photo.png", "not in a folder images are read from"},
      {allowed / ".." / "home" / "photo.png", "not in a folder images are read from"},
      {allowed / "icons" / ".." / ".." / "home" / "photo.png", "not in a folder images are read from"},
      {dir.path() / "resources-other" / "x.png", "not in a folder images are read from"},
      {"/dev/zero", "not in a folder images are read from"},
      {allowed / "link-out.png", out},
      {allowed / "relative-link-out.png", out},
      {allowed / "folder-link-out" / "photo.png", out},
  };
  Harness h({allowed});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto reply = h.call("image|from_path", {{"path", c.path.string()}});
    ASSERT_TRUE(reply);
    if (c.why.empty()) {
      EXPECT_TRUE(reply->ok()) << reply->data;
    } else {
      // The text names the path with its dots folded: resources/icons/../../home/photo.png is
      // reported as home/photo.png under the scratch folder.
      EXPECT_EQ(reply->data, "failed to read image " + c.path.lexically_normal().string() + ": " + c.why);
    }
  }
  // Without folders nothing is read.
  Harness none(std::vector<fs::path>{});
  EXPECT_EQ(none.error("image|from_path", {{"path", (allowed / "icons" / "tray.png").string()}}),
            "failed to read image " + (allowed / "icons" / "tray.png").string() + ": not in a folder images are read from");
}

TEST(TrayAndMenu, ClosingAResourceReleasesItsIdAndATrayWithIt) {
  Harness h;
  const Json menu = h.ok("menu|new", {{"options", {{"items", Json::array()}}}});
  const Json tray = h.ok("tray|new", {{"options", {{"id", "main-tray"}}}});
  // Taken as a starting point, so the check below tests the change by one and not an absolute
  // count.
  const std::size_t held = h.services.table->size();
  EXPECT_EQ(h.ok("resources|close", {{"rid", menu[0]}}), nullptr);
  EXPECT_EQ(h.services.table->size(), held - 1);
  // Closing the same id twice is an error, not a silent success.
  EXPECT_EQ(h.error("resources|close", {{"rid", menu[0]}}), "resource id " + menu[0].dump() + " not found");
  // Closing the tray's resource also takes the tray out of the lookup by name, so that name can be
  // used again below.
  EXPECT_EQ(h.ok("resources|close", {{"rid", tray[0]}}), nullptr);
  EXPECT_EQ(h.ok("tray|get_by_id", {{"id", "main-tray"}}), nullptr);
  EXPECT_EQ(h.ok("tray|new", {{"options", {{"id", "main-tray"}}}})[1], "main-tray");
}

// Objects a page creates and never closes are bounded: past the table's size a new one
// fails clearly, and closing one makes room.
TEST(TrayAndMenu, TheResourceTableIsBounded) {
  Harness h;
  Json first;
  for (std::size_t i = 0; i < ResourceTable::kMaxResources; ++i) {
    const Json menu = h.ok("menu|new", {{"options", {{"items", Json::array()}}}});
    if (i == 0) first = menu;
    // ok has already reported the failure; stopping here avoids repeating it up to 1024 times and
    // using a null reply below.
    if (menu.is_null()) return;
  }
  const std::string full = "too many resources open (1024): close one first";
  // Menus and trays draw on the same limit, so a table filled with menus refuses a tray too.
  EXPECT_EQ(h.error("menu|new", {{"options", {{"items", Json::array()}}}}), full);
  EXPECT_EQ(h.error("tray|new", {{"options", {{"id", "t"}}}}), full);
  // The refused calls added nothing, so the count stays exactly at the limit.
  EXPECT_EQ(h.services.table->size(), ResourceTable::kMaxResources);
  EXPECT_EQ(h.ok("resources|close", {{"rid", first[0]}}), nullptr);
  // One closed entry is enough for the next menu to succeed.
  EXPECT_TRUE(h.ok("menu|new", {{"options", {{"items", Json::array()}}}}).is_array());
}

}  // namespace
