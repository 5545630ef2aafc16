// The desktop's services over the session bus, on a bus of the test's own:
// the dock's launcher entry (com.canonical.Unity.LauncherEntry "Update") as
// the taskbar calls send it, and the file manager's ShowItems for a reveal,
// with the folder opened where no file manager answers. The test runs itself
// again inside `dbus-run-session` with a bus configuration that activates no
// service, so nothing of the machine's session is reached or started.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/files.h"
#include "os/opener.h"
#include "os/taskbar.h"

namespace vt::os {
namespace {

namespace fs = std::filesystem;

// What the listener saw: launcher updates as "uri key=value ...", ShowItems
// calls as their URIs.
struct Seen {
  // Guards both lists; the listener's loop thread fills them while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> updates;
  std::vector<std::string> shown;

  template <class F>
  bool wait(F done) {
    std::unique_lock lock(mu);
    // `done` runs with the mutex held and is checked before the first sleep, so an update that
    // came earlier is not missed. After 30 seconds the result is whatever `done` then says, so a
    // lost signal fails the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return done(*this); });
  }
};

std::string describe_props(GVariant* props) {
  std::string out;
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // "&s" lends the key from `props`, while "v" hands out a new reference to the value, so only the
  // value is released on each round.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    // TRUE asks for type annotations where the text alone is ambiguous: a 64-bit one prints as
    // "int64 1", while a double prints as "0.75" and a boolean as "true".
    gchar* text = g_variant_print(value, TRUE);
    out += std::string(" ") + key + "=" + text;
    g_free(text);
    g_variant_unref(value);
  }
  return out;
}

const gchar kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// A connection of its own on the bus, with its own loop thread: the dock
// listening and, while `own` holds, a file manager.
class Listener {
 public:
  explicit Listener(Seen& seen) : seen_(seen) {
    // Started in the body and not in the initializer list, because the mutex, the condition and
    // the flag are declared after the thread and must exist before run() uses them.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    // Waits until the name is won or refused, or the connection has failed, so owns_name() has its
    // answer once the constructor returns.
    cv_.wait(lock, [&] { return ready_; });
  }
  ~Listener() {
    // The loop has to be told to quit before the join, which would otherwise wait forever;
    // destroying a thread still joinable would end the process.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owned_.load(); }
  // Returns once the bus has taken the name back.
  void release_name() {
    // Asks the bus directly and waits for its answer, so a reveal that follows finds no owner for
    // the name.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    owned_ = false;
  }

 private:
  void run() {
    context_ = g_main_context_new();
    // GDBus delivers callbacks to the context that is the thread's default when they are
    // registered. It must be pushed before the calls below, or they would land in the global
    // context, which no loop here runs.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Opens a private connection instead of the process's shared one, so the signals sent by the
    // taskbar code really cross the bus. The message-bus flag makes GDBus say Hello, without which
    // the bus gives the connection no name of its own.
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_) {
      // The null sender, path and first argument match any. The subscription goes out before the
      // name request on the same connection, and the bus handles messages in order, so once the
      // name is owned no later update can slip past.
      g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_update, this, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so whoever sees the name owned also finds the
      // object behind it.
      g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_bus_own_name_on_connection(
          bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer p) {
            auto* self = static_cast<Listener*>(p);
            // Set before ready, so the test thread sees the ownership as soon as the constructor
            // lets it go on.
            self->owned_ = true;
            self->set_ready();
          },
          +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<Listener*>(p)->set_ready(); }, this, nullptr);
    } else {
      // Without a connection no name callback will ever come, so the waiting constructor is
      // released here.
      set_ready();
    }
    g_main_loop_run(loop_);
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    // The pop has to happen on the thread that did the push, which is why the teardown sits here
    // and not in the destructor.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  void set_ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  static void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer p) {
    auto* self = static_cast<Listener*>(p);
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    // The uri is borrowed from `params`, but "@a{sv}" gives a new reference to the dictionary,
    // which is released once its text is made.
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    std::string line = uri + describe_props(props);
    g_variant_unref(props);
    std::lock_guard lock(self->seen_.mu);
    self->seen_.updates.push_back(line);
    self->seen_.cv.notify_all();
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
    auto* self = static_cast<Listener*>(p);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // "as" allocates an iterator that must be freed; the strings it yields belong to `params`
      // and are copied into the list.
      g_variant_get(params, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->seen_.mu);
      while (g_variant_iter_next(uris, "&s", &uri)) self->seen_.shown.push_back(uri);
      g_variant_iter_free(uris);
      self->seen_.cv.notify_all();
    }
    // A null value stands for an empty reply. Every call must be answered, since the caller may be
    // waiting for it, and this also gives up the invocation.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  Seen& seen_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  // Atomic because the loop thread sets it while the test thread reads and clears it.
  std::atomic<bool> owned_{false};
  // This and the two pointers below are written by the loop thread before it reports ready under
  // the mutex, so other threads may read them once the constructor has returned.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

TEST(DesktopBus, LauncherEntryAndFileManagerOnAPrivateSessionBus) {
  // The variable both marks the inner run and carries the folder that the outer run prepared.
  if (const char* home = std::getenv("VT_INSIDE_PRIVATE_BUS")) {
    Seen seen;
    Listener listener(seen);
    ASSERT_TRUE(listener.owns_name());

    auto list = TaskbarList::open("com.vantztolve.dj.desktop");
    ASSERT_TRUE(list.ok());
    // The content of the 1128 bytes does not matter here: only the presence of an icon decides the
    // count.
    list->set_overlay(std::vector<uint8_t>(1128, 0), std::string("Recording"));
    list->set_progress_state(kTaskbarIndeterminate);
    list->set_progress_state(kTaskbarNormal);
    list->set_progress_value(3, 4);
    list->set_progress_value(9, 4);
    list->set_progress_state(kTaskbarNoProgress);
    list->set_overlay(std::nullopt, std::nullopt);
    const std::string app = "application://com.vantztolve.dj.desktop";
    // One line for each of the seven calls above, in their order. 3 of 4 gives 0.75, 9 of 4 is
    // capped at 1.0, and the normal state sends visibility without a fraction. Whole strings are
    // compared, so the order of the properties counts too.
    const std::vector<std::string> expected = {
        app + " count=int64 1 count-visible=true",
        app + " progress=0.0 progress-visible=true",
        app + " progress-visible=true",
        app + " progress=0.75",
        app + " progress=1.0",
        app + " progress-visible=false",
        app + " count=int64 0 count-visible=false",
    };
    // Waits for at least the expected number, so that a surplus update shows up in the comparison
    // below rather than as a timeout.
    ASSERT_TRUE(seen.wait([&](Seen& s) { return s.updates.size() >= expected.size(); }));
    EXPECT_EQ(seen.updates, expected);

    // A recording shown selected by the file manager; the folder is not opened.
    const fs::path take = fs::path(home) / "Recordings" / "My set.wav";
    fs::create_directories(take.parent_path());
    std::ofstream(take) << "RIFF";
    ASSERT_TRUE(reveal_path(take.string()));
    ASSERT_TRUE(seen.wait([](Seen& s) { return !s.shown.empty(); }));
    // The space in the file name must arrive escaped, so "My set.wav" becomes "My%20set.wav".
    EXPECT_EQ(seen.shown, (std::vector<std::string>{"file://" + take.parent_path().string() + "/My%20set.wav"}));
    EXPECT_FALSE(fs::exists(fs::path(home) / "opened"));

    // No file manager on the bus: its folder is opened instead.
    listener.release_name();
    ASSERT_TRUE(reveal_path(take.string()));
    // Read without waiting, so reveal_path must return only after the script has run. The script
    // appends, so a second opening would add a second line and fail the comparison.
    EXPECT_EQ(read_file(fs::path(home) / "opened").value_or(""), take.parent_path().string() + "\n");
    // Ends the inner run; falling through would start yet another bus and run the test inside
    // itself.
    return;
  }
  if (!have("dbus-run-session") || !have("timeout")) GTEST_SKIP() << "dbus-run-session is not installed";
  char tmpl[] = "/tmp/vt-bus-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const fs::path home = tmpl;
  fs::create_directories(home / "bin");
  {
    std::ofstream s(home / "bin" / "xdg-open");
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened").string() << "'\n";
  }
  // Without the execute bit the search along PATH would pass this script over and could reach the
  // machine's own xdg-open.
  fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
  // A session bus that listens and lets anyone own a name, and activates nothing.
  std::ofstream(home / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                      "<busconfig><type>session</type><listen>unix:dir="
                                   << home.string()
                                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                      "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                      "<allow own=\"*\"/></policy></busconfig>";
  char exe[4096] = {};
  // One byte is held back because readlink writes no terminator; the zeroed array supplies it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // The private bin folder comes first on PATH, so its xdg-open is the one found. The filter
  // limits the inner run to this test, and timeout ends it after 60 seconds, which then gives a
  // nonzero `rc`.
  const std::string cmd = "cd " + home.string() + " && env -u DISPLAY HOME=" + home.string() +
                          " XDG_RUNTIME_DIR=" + home.string() + " PATH=" + (home / "bin").string() + ":$PATH" +
                          " VT_INSIDE_PRIVATE_BUS=" + home.string() + " timeout 60 dbus-run-session --config-file=" +
                          (home / "bus.conf").string() + " -- " + exe +
                          " --gtest_filter=DesktopBus.LauncherEntryAndFileManagerOnAPrivateSessionBus >" +
                          (home / "out.txt").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // Has to be read before the folder is removed, as it is the only account of an inner failure.
  const std::string out = read_file(home / "out.txt").value_or("");
  std::error_code ec;
  // The error_code form does not throw on a file system error, so the inner result is still
  // checked below.
  fs::remove_all(home, ec);
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace vt::os
