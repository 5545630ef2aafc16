// The WebKitGTK back end in a real window on a private X display: the
// scheme's requests with their method, body and origin, the page's
// `window.chrome.webview` both ways, and scripts run in the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "os/shell.h"
#include "os/tests/xvfb.h"

using namespace vt::os;

namespace {

constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>t</title><script>
window.chrome.webview.addEventListener('message', function (e) {
  if (e.data && e.data.reply) {
    fetch('/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ pageSaw: e.data.reply, ran: window.ranByNative === 1 }) });
  }
});
fetch('/echo', { method: 'POST', body: 'first' }).then(function (r) { return r.text(); }).then(function (t) {
  window.chrome.webview.postMessage({ hello: t, secure: window.isSecureContext, digest: !!(crypto && crypto.subtle) });
});
</script>)";

// A GTK shell on a display of its own, for one test (WebKit takes a scheme
// once per process, and ctest runs each test in a process of its own).
class GtkShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto made = make_gtk_shell(options());
    ASSERT_TRUE(made.ok()) << made.error_text();
    made_ = std::move(*made);
  }
  virtual ShellOptions options() { return {}; }
  Shell& shell() { return *made_; }
  // On the loop thread: a window labelled "main" on the scheme's root page.
  std::shared_ptr<Window> open_main(const std::string& title) {
    WindowOptions o;
    o.label = "main";
    o.title = title;
    o.url = "vantztolve://localhost/";
    auto w = made_->build_window(o);
    EXPECT_TRUE(w.ok()) << w.error_text();
    return w.ok() ? *w : nullptr;
  }
  // A page that never answers must not hang the test: the loop ends with 3.
  void end_after_a_minute() {
    std::thread([s = made_.get()] {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      s->exit(3);
    }).detach();
  }

 private:
  vt::test::Xvfb x_;
  std::unique_ptr<Shell> made_;
};

}  // namespace

TEST_F(GtkShell, SchemePageAndWebMessagesInARealWindow) {
  auto& shell = this->shell();

  std::vector<SchemeRequest> posts;
  std::string message_seen, final_body;
  ASSERT_TRUE(shell.register_scheme("vantztolve", [&](SchemeRequest r, SchemeResponder respond) {
    if (r.method == "POST") {
      posts.push_back(r);
      if (r.body.find("pageSaw") != std::string::npos) {
        final_body = r.body;
        shell.exit(0);
      }
      respond({200, {{"Content-Type", "text/plain"}}, "echo:" + r.body});
      return;
    }
    // Answered from another thread, as request tasks do.
    std::thread([respond] { respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage}); }).detach();
  }));

  std::shared_ptr<Window> main;
  int code = shell.run([&] {
    WindowOptions o;
    o.label = "main";
    o.title = "Vantz Tolve DJ";
    o.url = "vantztolve://localhost/";
    o.width = 1440;
    o.height = 900;
    o.min_width = 1024;
    o.min_height = 640;
    auto w = shell.build_window(o);
    ASSERT_TRUE(w.ok()) << w.error_text();
    main = *w;
    main->webview().set_message_handler([&](const WebMessage& m) {
      message_seen = m.json;
      main->webview().eval_script("window.ranByNative = 1;");
      main->webview().post_message_json(R"({"reply":"from native"})");
    });
    end_after_a_minute();
  });
  ASSERT_EQ(code, 0) << "the page did not finish";
  auto hello = nlohmann::json::parse(message_seen);
  EXPECT_EQ(hello["hello"], "echo:first");
  EXPECT_EQ(hello["secure"], true);
  EXPECT_EQ(hello["digest"], true);
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, "first");
  EXPECT_EQ(posts[0].url, "vantztolve://localhost/echo");
  // WebKit sends no Origin on a same-origin request of a custom scheme; one
  // that comes must be the scheme's own.
  for (const auto& r : posts) {
    for (auto& [k, v] : r.headers) {
      if (k == "Origin" || k == "origin") {
        EXPECT_EQ(v, "vantztolve://localhost");
      }
    }
  }
  bool content_type = false;
  for (auto& [k, v] : posts[1].headers)
    if (k == "Content-Type" && v == "application/json") content_type = true;
  EXPECT_TRUE(content_type);
  auto last = nlohmann::json::parse(final_body);
  EXPECT_EQ(last["pageSaw"], "from native");
  EXPECT_EQ(last["ran"], true);
  EXPECT_EQ(main->geometry().width, 1440);
}

namespace {

constexpr const char* kOpenerPage = R"(<!doctype html><meta charset="utf-8"><title>opener</title><script>
fetch('/prepare', { method: 'POST' }).then(function () {
  var w = window.open('/library-window/?from=test');
  var tries = 0;
  (function moveIn() {
    var ready = w && w.document && w.document.readyState === 'complete' && w.location.pathname === '/library-window/';
    if (!ready && ++tries < 400) return setTimeout(moveIn, 25);
    var p = document.createElement('p');
    p.id = 'moved';
    if (ready) w.document.body.appendChild(p);
    var again = window.open('/library-window/');
    window.chrome.webview.postMessage({ handed: !!w, ready: ready,
      moved: ready && !!w.document.getElementById('moved') && !document.getElementById('moved'),
      again: again === null });
  })();
});
</script>)";

}  // namespace

TEST_F(GtkShell, APagesWindowOpenIsHandedTheWaitingWindow) {
  auto& shell = this->shell();
  std::vector<std::string> asked;
  ASSERT_TRUE(shell.register_scheme("vantztolve", [&](SchemeRequest r, SchemeResponder respond) {
    if (r.method == "POST") {
      // Built hidden, ahead of the page's window.open.
      WindowOptions o;
      o.label = "library";
      o.url = "about:blank";
      o.title = "waiting";
      o.width = 700;
      o.height = 500;
      o.x = 120;
      o.y = 90;
      o.visible = false;
      o.focused = false;
      o.view_from_opener = true;
      o.native_file_drops = false;
      EXPECT_TRUE(shell.build_window(o).ok());
      respond({200, {{"Content-Type", "text/plain"}}, "ok"});
      return;
    }
    bool library = r.url.find("/library-window/") != std::string::npos;
    respond({200, {{"Content-Type", "text/html; charset=utf-8"}},
             library ? "<!doctype html><title>library</title><body></body>" : kOpenerPage});
  }));

  std::string seen;
  vt::Result<bool> visible = vt::Error{""};
  vt::Result<PhysicalPosition> where = vt::Error{""};
  vt::Result<std::optional<Monitor>> monitor = vt::Error{""};
  vt::Result<std::vector<Monitor>> monitors = vt::Error{""};
  int code = shell.run([&] {
    WindowOptions o;
    o.label = "main";
    o.url = "vantztolve://localhost/";
    o.on_new_window = [&](const std::string& url, const std::string&) {
      asked.push_back(url);
      return asked.size() == 1 ? NewWindowDecision::hand_over("library") : NewWindowDecision::deny();
    };
    auto w = shell.build_window(o);
    ASSERT_TRUE(w.ok()) << w.error_text();
    (*w)->webview().set_message_handler([&](const WebMessage& m) {
      seen = m.json;
      // The questions from another thread wait for the loop's answer.
      std::thread([&] {
        auto library = shell.window("library");
        if (library) {
          visible = library->is_visible();
          where = library->outer_position();
          monitor = library->current_monitor();
        }
        monitors = shell.monitors();
        shell.exit(0);
      }).detach();
    });
    end_after_a_minute();
  });
  ASSERT_EQ(code, 0) << "the page did not finish";
  auto result = nlohmann::json::parse(seen);
  EXPECT_EQ(result["handed"], true);
  EXPECT_EQ(result["ready"], true);
  EXPECT_EQ(result["moved"], true);
  EXPECT_EQ(result["again"], true);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "vantztolve://localhost/library-window/?from=test");
  ASSERT_TRUE(visible.ok()) << visible.error_text();
  EXPECT_FALSE(*visible);
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(*where, (PhysicalPosition{120, 90}));
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE(monitor->has_value());
  ASSERT_TRUE(monitors.ok());
  ASSERT_GE(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1600, 1000}));
  EXPECT_EQ((*monitor)->name, (*monitors)[0].name);
}

namespace {

// What xdotool prints for a window found by its title; empty while there is none.
std::string xdotool_geometry(const std::string& title) {
  std::string command = "xdotool search --onlyvisible --name '" + title + "' getwindowgeometry 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

TEST_F(GtkShell, AWindowSizedInLogicalPixelsShowsWithoutTakingTheFocus) {
  auto& shell = this->shell();
  ASSERT_TRUE(shell.register_scheme("vantztolve", [](SchemeRequest, SchemeResponder respond) {
    respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, "<!doctype html><title>s</title>"});
  }));
  std::string seen;
  int code = shell.run([&] {
    WindowOptions o;
    o.label = "screen";
    o.title = "Vantz Tolve DJ: second screen";
    o.url = "vantztolve://localhost/screen/";
    o.width = 640;
    o.height = 360;
    o.visible = false;
    o.focused = false;
    o.remember_state = false;
    auto w = shell.build_window(o);
    ASSERT_TRUE(w.ok()) << w.error_text();
    (*w)->set_logical_size(1280, 720);
    (*w)->center();
    (*w)->show_without_activating();
    // xdotool looks from a thread of its own.
    std::thread([&shell, &seen] {
      for (int i = 0; i < 600 && seen.find("1280x720") == std::string::npos; ++i) {
        seen = xdotool_geometry("Vantz Tolve DJ: second screen");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      shell.exit(0);
    }).detach();
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(seen.find("Geometry: 1280x720"), std::string::npos) << seen;
}

// The save dialog proposes the name in the start folder, and Enter saves there.
TEST_F(GtkShell, SaveDialogAnswersTheProposedFileInItsStartFolder) {
  // Without a session bus the file chooser would start one through X11
  // autolaunch, whose helper ends this process; the dialog needs none.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  auto& shell = this->shell();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vt-save-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::optional<std::filesystem::path> chosen;
  bool answered = false;
  end_after_a_minute();
  int code = shell.run([&] {
    SaveDialogOptions o;
    o.title = "Save the test report";
    o.file_name = "Report 9 March 2026.txt";
    o.filters = {{"Text file", {"txt"}}};
    o.start_folder = folder;
    shell.pick_save_file(o, [&](std::optional<std::filesystem::path> path) {
      chosen = std::move(path);
      answered = true;
      shell.exit(0);
    });
    std::thread([] {
      // Found is not yet shown: X refuses the focus of a window not yet mapped.
      for (int i = 0; i < 300; ++i) {
        if (std::system("xdotool search --onlyvisible --name '^Save the test report$' windowfocus --sync key Return "
                        ">/dev/null 2>&1") == 0)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }).detach();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(answered);
  EXPECT_EQ(chosen, folder / "Report 9 March 2026.txt");
  std::filesystem::remove_all(folder);
}

namespace {

constexpr const char* kDownloadPage = R"(<!doctype html><meta charset="utf-8"><title>downloads</title><script>
function save(text) {
  var a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  a.download = 'vantz-controller-diagnostics.json';
  document.body.appendChild(a);
  a.click();
  a.remove();
}
window.addEventListener('load', function () { save('{"first":true}'); });
</script><body></body>)";

std::string read_all(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

TEST_F(GtkShell, APagesBlobDownloadsAreSavedInDownloadsBesideEachOther) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("vt-downloads-" + std::to_string(::getpid()));
  const std::filesystem::path downloads = home / "Downloads";
  std::filesystem::create_directories(home / "config");
  {
    std::FILE* f = std::fopen((home / "config" / "user-dirs.dirs").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "XDG_DOWNLOAD_DIR=\"%s\"\n", downloads.c_str());
    std::fclose(f);
  }
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  auto& shell = this->shell();
  ASSERT_TRUE(shell.register_scheme("vantztolve", [](SchemeRequest, SchemeResponder respond) {
    respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, kDownloadPage});
  }));
  const auto first = downloads / "vantz-controller-diagnostics.json";
  const auto second = downloads / "vantz-controller-diagnostics (1).json";
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Window> main;
  end_after_a_minute();
  int code = shell.run([&] {
    main = open_main("downloads");
    ASSERT_TRUE(main);
    // The second save waits for the first file: WebKit makes two downloads
    // started within one navigation's time a single one (the later), so a
    // page's timer between them would be a guess at the machine's speed.
    std::thread([&shell, view = main, first, second, finished] {
      bool asked = false;
      for (int i = 0; i < 600 && !*finished; ++i) {
        if (!asked && read_all(first) == R"({"first":true})") {
          view->webview().eval_script(R"(save('{"second":true}'))");
          asked = true;
        }
        if (asked && read_all(second) == R"({"second":true})") {
          shell.exit(0);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  });
  *finished = true;
  EXPECT_EQ(code, 0) << "the downloads did not arrive";
  EXPECT_EQ(read_all(first), R"({"first":true})");
  EXPECT_EQ(read_all(second), R"({"second":true})");
  std::filesystem::remove_all(home);
}

namespace {

// A square PNG of one colour.
std::string png_of_size(int size) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0xd8a93bff);
  gchar* bytes = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, "png", nullptr, nullptr);
  std::string out(bytes, length);
  g_free(bytes);
  g_object_unref(pixbuf);
  return out;
}

class GtkShellWithIcons : public GtkShell {
 protected:
  ShellOptions options() override {
    ShellOptions o;
    o.window_icons = {png_of_size(16), "not a picture", png_of_size(48)};
    o.app_id = "com.vantztolve.dj";
    return o;
  }
};

constexpr const char* kRedirectPage = R"(<!doctype html><meta charset="utf-8"><title>redirects</title><script>
async function read(path, init) {
  try {
    const r = await fetch(path, init);
    return r.status + ' ' + (await r.text());
  } catch (e) { return 'failed'; }
}
(async function () {
  window.chrome.webview.postMessage({
    get: await read('/moved'),
    seeOther: await read('/see-other', { method: 'POST', body: 'x' }),
    temporary: await read('/temporary', { method: 'POST', body: 'x' }),
    loop: await read('/loop'),
  });
})();
</script>)";

// The X property `name` of a realized window: its bytes and their format
// (32-bit items come as longs).
std::pair<std::string, int> x_property(GtkWidget* widget, const char* name) {
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // At most 4 MiB: GDK and Xlib overflow on a length near the largest.
  std::pair<std::string, int> out;
  if (gdk_property_get(gtk_widget_get_window(widget), gdk_atom_intern(name, FALSE), GDK_NONE, 0, 1 << 22, FALSE, &type,
                       &format, &length, &data))
    out = {std::string(reinterpret_cast<const char*>(data), size_t(length)), format};
  g_free(data);
  return out;
}

}  // namespace

// One window's session: the page's fetches meet redirects as a browser's
// would; every window carries the program's icons and class; and the folder, files,
// Add-music and save dialogs each stand over, and are modal to, the window
// that owns them.
TEST_F(GtkShellWithIcons, RedirectsIconsAndDialogsThatBelongToTheirWindow) {
  // Without a session bus the file chooser would start one through X11
  // autolaunch, whose helper ends this process; the dialogs need none.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  auto& shell = this->shell();
  ASSERT_TRUE(shell.register_scheme("vantztolve", [](SchemeRequest r, SchemeResponder respond) {
    const std::string path = r.url.substr(std::string("vantztolve://localhost").size());
    if (path == "/moved") return respond({302, {{"Location", "/target?from=moved"}}, ""});
    if (path == "/see-other") return respond({303, {{"Location", "vantztolve://localhost/target"}}, ""});
    if (path == "/temporary") return respond({307, {{"Location", "/target"}}, ""});
    if (path == "/loop") return respond({302, {{"Location", "/loop"}}, ""});
    if (path.starts_with("/target")) return respond({200, {{"Content-Type", "text/plain"}}, r.method + " " + r.body});
    respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, kRedirectPage});
  }));

  std::string fetched;
  std::vector<long> icon;
  std::string window_class;
  // Per dialog: its title, then whether it stood over "main" and was modal.
  std::vector<std::string> dialogs;
  GtkWidget* main_widget = nullptr;
  std::function<void(size_t)> open_dialog;
  // Looks, on the loop, for the dialog shown over the others; answers it Cancel.
  std::function<void()> find_dialog = [&] {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    if (!found) return shell.dispatch(find_dialog);
    GtkWindow* over = gtk_window_get_transient_for(GTK_WINDOW(found));
    dialogs.push_back(std::string(gtk_window_get_title(GTK_WINDOW(found))) +
                      (over && GTK_WIDGET(over) == main_widget ? " over main" : " over nothing") +
                      (gtk_window_get_modal(GTK_WINDOW(found)) ? ", modal" : ""));
    gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CANCEL);
  };
  open_dialog = [&](size_t n) {
    auto next = [&, n] { open_dialog(n + 1); };
    switch (n) {
      case 0: shell.pick_folder({"Folder", std::nullopt, "main"}, [next](auto) { next(); }); break;
      case 1: shell.pick_files({"Files", {{"Music", {"mp3"}}}, "main"}, [next](auto) { next(); }); break;
      case 2: {
        MusicDialogOptions o;
        o.title = "Add music";
        o.accept_label = "Add selected songs";
        o.folder_button = "Add this folder";
        o.owner_label = "main";
        shell.pick_music(o, [next](auto) { next(); });
        break;
      }
      case 3: {
        SaveDialogOptions o;
        o.title = "Save";
        o.file_name = "report.txt";
        o.owner_label = "main";
        shell.pick_save_file(o, [next](auto) { next(); });
        break;
      }
      default: shell.exit(0); return;
    }
    shell.dispatch(find_dialog);
  };

  end_after_a_minute();
  int code = shell.run([&] {
    auto main = open_main("Vantz Tolve DJ");
    ASSERT_TRUE(main);
    main->webview().set_message_handler([&](const WebMessage& m) {
      fetched = m.json;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (std::string(gtk_window_get_title(GTK_WINDOW(l->data)) ?: "") == "Vantz Tolve DJ") main_widget = GTK_WIDGET(l->data);
      g_list_free(all);
      if (main_widget) {
        auto [bytes, format] = x_property(main_widget, "_NET_WM_ICON");
        if (format == 32) icon.assign(reinterpret_cast<const long*>(bytes.data()),
                                      reinterpret_cast<const long*>(bytes.data()) + bytes.size() / sizeof(long));
        window_class = x_property(main_widget, "WM_CLASS").first;
      }
      open_dialog(0);
    });
  });
  ASSERT_EQ(code, 0) << "the session did not finish";

  EXPECT_EQ(nlohmann::json::parse(fetched, nullptr, false),
            (nlohmann::json{{"get", "200 GET "}, {"seeOther", "200 GET "}, {"temporary", "200 POST x"}, {"loop", "failed"}}))
      << fetched;
  // _NET_WM_ICON: width, height and the pixels of each picture that could be read.
  ASSERT_EQ(icon.size(), size_t(2 + 16 * 16 + 2 + 48 * 48));
  EXPECT_EQ(icon[0], 16);
  EXPECT_EQ(icon[2 + 16 * 16], 48);
  // The class a dock matches to the desktop file of that name.
  EXPECT_EQ(window_class, std::string("com.vantztolve.dj\0com.vantztolve.dj\0", 36));
  EXPECT_EQ(dialogs, (std::vector<std::string>{"Folder over main, modal", "Files over main, modal",
                                               "Add music over main, modal", "Save over main, modal"}));
}

// A page's question (confirm) is modal to its window, yet a close request of
// that window still reaches the window's hook: the close flow lets a second
// close through while the "quit?" question shows.
TEST_F(GtkShell, ACloseRequestReachesTheWindowWhileItsPagesQuestionShows) {
  auto& shell = this->shell();
  ASSERT_TRUE(shell.register_scheme("vantztolve", [](SchemeRequest, SchemeResponder respond) {
    respond({200, {{"Content-Type", "text/html; charset=utf-8"}},
             "<!doctype html><title>q</title><script>setTimeout(function () { confirm('Quit anyway?'); }, 0);</script>"});
  }));
  int closes = 0;
  // Shared with what the looking thread puts on the loop, which may still be
  // queued when this test has ended.
  auto question_seen = std::make_shared<std::atomic<bool>>(false);
  // On the loop: once the question shows, the window system asks the window to close.
  auto close_under_the_question = [question_seen] {
    GtkWidget* question = nullptr;
    GtkWidget* main_widget = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) question = GTK_WIDGET(l->data);
      else if (std::string(gtk_window_get_title(GTK_WINDOW(l->data)) ?: "") == "Vantz Tolve DJ") main_widget = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    if (!question || !main_widget || *question_seen) return;
    *question_seen = true;
    GdkEvent* request = gdk_event_new(GDK_DELETE);
    request->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main_widget)));
    request->any.send_event = TRUE;
    gdk_display_put_event(gtk_widget_get_display(main_widget), request);
    gdk_event_free(request);
  };
  end_after_a_minute();
  std::atomic<bool> loop_ended = false;
  std::thread looker;
  int code = shell.run([&] {
    auto main = open_main("Vantz Tolve DJ");
    ASSERT_TRUE(main);
    main->set_event_hook([&](const WindowEvent& e) {
      if (e.kind == WindowEventKind::close_requested) ++closes;
      if (e.kind == WindowEventKind::destroyed) shell.exit(0);
      return false;  // the close goes through
    });
    // Looked for from a thread of its own, so the loop is free to show the
    // page; joined once the loop ends, so it never outlives the shell.
    looker = std::thread([&] {
      for (int i = 0; i < 600 && !*question_seen && !loop_ended; ++i) {
        shell.dispatch(close_under_the_question);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  });
  loop_ended = true;
  if (looker.joinable()) looker.join();
  EXPECT_TRUE(*question_seen);
  EXPECT_EQ(code, 0) << "the window never heard the close";
  EXPECT_EQ(closes, 1);
}
