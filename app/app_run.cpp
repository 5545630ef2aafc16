#include "app/app_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/account/auth.h"
#include "app/account/net.h"
#include "app/assets/asset_table.h"
#include "app/config.h"
#include "app/bridge/web_message_bridge.h"
#include "app/cloud/cloud_queue.h"
#include "app/desktop/close_flow.h"
#include "app/desktop/drive_watch.h"
#include "app/desktop/event_relay.h"
#include "app/desktop/main_window.h"
#include "app/desktop/midi_start.h"
#include "app/desktop/navigation.h"
#include "app/desktop/screen.h"
#include "app/desktop/system_hooks.h"
#include "app/desktop/taskbar.h"
#include "app/desktop/window_rescue.h"
#include "app/libwin/libwin_state.h"
#include "app/libwin/libwin_state_loop.h"
// The start-up is the one place above the routes: it hands their entry to the shell.
#include "app/protocol/body_limits.h"
#include "app/protocol/http_bridge.h"
#include "app/runtime.h"
#include "os/audio.h"
#include "app/setup.h"
#include "app/state.h"
#include "app/store/session.h"
#include "app/store/stems_cache.h"
#include "app/updater/update_install.h"
#include "app/updater/updater.h"
#include "os/opener.h"
#include "os/single_instance.h"
#include "os/system_events.h"
#include "os/thread.h"
#include "vt-library/scan_queue.h"

namespace vt::app {
namespace {

std::atomic<os::Shell*> g_shell{nullptr};

// The end after a failure at start. The windowed program has no console to
// show `text` in, so once its loop runs the user is shown the reason (`reason`,
// else `text`) in a dialog before it ends.
[[noreturn]] void fatal(const std::string& text, const std::string& reason = {}) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (os::Shell* shell = g_shell.load(); shell && shell->on_loop_thread())
    shell->show_error({"Vantz Tolve DJ", "Vantz Tolve DJ couldn't start.", reason.empty() ? text : reason});
  std::_Exit(101);
}

// A thread of the set-up: its failure to start ends the process.
void start_thread(const char* name, const char* fatal_text, std::function<void()> body) {
  auto st = os::spawn_detached({name}, std::move(body));
  if (!st) fatal(std::string(fatal_text) + ": " + st.error_text());
}

// Everything the set-up makes lives until the process ends.
struct Managed {
  ScreenState screen;
  LibWinRuntime libwin;
};
std::unique_ptr<Managed> g_managed;

// SIGINT and SIGTERM end the loop the normal way, so the exit step runs. The
// handler only writes to a pipe (some libraries' threads unblock signals, so
// a mask alone does not hold); a thread of ours turns that into the exit.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char c = 1;
  ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  (void)n;
}

void watch_stop_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) fatal(std::string("failed to create a pipe: ") + std::strerror(errno));
  auto st = os::spawn_detached({"signals"}, [] {
    char c;
    while (::read(g_signal_pipe[0], &c, 1) > 0) {
      if (os::Shell* shell = g_shell.load()) shell->exit(0);
    }
  });
  if (!st) fatal("failed to spawn thread: " + st.error_text());
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void on_second_instance(os::Shell* shell) {
  if (!shell) return;
  shell->dispatch([shell] {
    auto main = shell->window(kMainWindowLabel);
    if (!main) return;  // closing, or not built yet
    main->unminimize();
    main->set_focus();
  });
}

Status setup_app(os::Shell& shell, AppHandle& app) {
  // The data folder and the application state.
  auto data_dir = data_folder_path();
  auto built = build_app_state(data_dir);
  if (!built) return built.error();
  std::shared_ptr<AppState> state = std::move(*built);
  remove_interrupted_install(state->updater.config);

  // The handles the threads below share, and whether a sign-in is stored
  // (it decides the start page).
  auto library = state->library;
  auto midi = state->midi;
  auto dropped = state->dropped_paths;
  bool has_token = has_stored_refresh_token(*state->credentials);
  app.state = state;
  app.shell = &shell;
  // The managed states of the second screen and the library window.
  g_managed = std::make_unique<Managed>();
  app.libwin = &g_managed->libwin;
  app.screen = &g_managed->screen;
  AppHandle handle = app;

  // The web-service link's hooks into the desktop, set before any task runs.
  const AssetTable* assets = app.assets;
  state->web->bundled_file = [assets](const std::string& path) -> std::optional<std::string> {
    if (!assets) return std::nullopt;
    return assets->lookup_asset(path);
  };
  state->web->open_in_browser = [](const std::string& url) { return os::open_url(url).ok(); };
  os::Shell* shell_ptr = &shell;
  state->web->bring_main_window_forward = [shell_ptr] { on_second_instance(shell_ptr); };

  // The connectivity hint, then the probe task.
  os::register_connectivity_hint(on_network_hint_change);
  // The probe and the online watcher (which requeues the songs kept offline
  // on each return online) live until exit: threads of their own, so they
  // never take a thread from the requests' pool.
  start_thread("net-probe", "failed to spawn thread", [handle] { probe_connectivity(handle); });
  start_thread("online-watch", "failed to spawn thread", [handle] { watch_online_for_cloud(handle); });

  // Cloud-cache tidy.
  start_thread("cloud-tidy", "failed to spawn thread", [handle] { tidy_cloud_cache(handle); });

  // The main window on its start page.
  std::string url = start_address(has_token);
  auto window = shell.build_window(main_window_options(url, app));
  if (!window) return window.error();
  std::shared_ptr<os::Window> main = *window;

  // The close flow; its "quit" ends the loop so the exit step runs.
  set_program_exit([shell_ptr] { shell_ptr->exit(0); });
  std::weak_ptr<os::Window> weak_main = main;
  main->set_event_hook([weak_main](const os::WindowEvent& event) {
    return on_main_window_event(weak_main.lock(), event);
  });

  // The web-message bridge, deck messages first. A stems load finds its
  // song's folder in the stems cache, which counts the load as a use.
  DeckMessageContext decks;
  decks.engine = audio::clone_audio_engine(state->audio);
  decks.stems_dir = [stems = state->stems](std::string_view sha) { return stems_dir_for_deck(*stems, sha); };
  decks.library = library;
  attach_web_message_handler(main, WebMessageBridge{make_deck_message_handler(std::move(decks)), midi, dropped});

  // MIDI.
  start_midi(handle, main);

  // Engine start-up and the window watchers.
  start_thread("audio-start", "failed to spawn thread", [handle, main] { start_audio_engine(handle, main); });
  start_thread("screen-watch", "failed to spawn thread", [handle] { screen_watch_thread(handle); });
  start_thread("libwin-state", "failed to spawn thread", [handle] { libwin_state_thread(handle); });
  start_thread("window-rescue", "failed to spawn thread",
               [shell_ptr, main] { window_rescue_watch(*shell_ptr, main); });

  // Keep-awake and power.
  set_power_event_handler([handle](bool suspend) { on_power_event(handle, suspend); });
  auto wake = std::make_shared<NotifyOne>();
  state->power.wake.set(wake);
  start_thread("keep-awake", "keep-awake thread", [handle, wake] { keep_awake_thread(handle, wake); });
  os::register_power_events(on_power_notification);

  // Taskbar, update check, drive watcher and the library's start-up rescan.
  start_thread("taskbar", "taskbar thread", [handle] { taskbar_thread(handle); });
  spawn_update_check_task(handle);
  start_thread("drive-watcher", "drive watcher thread", [handle] { drive_watch_thread(handle); });
  if (state->library) vt::library::start_startup_rescan(state->library);
  return {};
}

int app_run(const RunOptions& options) {
  // Single instance first: a later launch hands over and ends here.
  os::SecondLaunch launch;
  launch.args = options.args;
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();
  auto role = os::SingleInstance::acquire(kAppIdentifier, launch, [](const os::SecondLaunch&) {
    on_second_instance(g_shell.load());
  });
  if (!role) fatal("error while starting Vantz Tolve DJ: " + role.error_text());
  if (*role == os::SingleInstance::Role::handed_over) return 0;
  // Before anything lists or opens an output.
  os::set_audio_backend(os::make_program_audio_backend(options.headless));

  // The application context, on a thread with a large stack.
  const AssetTable* assets = nullptr;
  bool context_failed = false;
  auto built = os::run_joined({"app-context", os::kLargeStack}, [&] {
    try {
      assets = &embedded_asset_table();
    } catch (...) {
      context_failed = true;
    }
  });
  if (!built) fatal("unable to create thread with 8MiB stack: " + built.error_text());
  if (context_failed) fatal("the generated application context panicked during creation");

  os::ShellOptions shell_options;
  shell_options.window_state_file = data_folder_path() / ".window-state.json";
  shell_options.automation = options.automation;
  shell_options.window_icons = window_icon_images(*assets);
  shell_options.app_id = kAppIdentifier;
  Result<std::unique_ptr<os::Shell>> shell = Error{""};
  if (options.headless) {
    os::HeadlessOptions h;
    h.shell = shell_options;
    h.port = options.port;
    h.on_listening = [](uint16_t port) {
      std::printf("listening on 127.0.0.1:%u\n", unsigned(port));
      std::fflush(stdout);
    };
    shell = os::make_headless_shell(std::move(h));
  } else {
    shell = os::make_gtk_shell(shell_options);
  }
  if (!shell) fatal("error while starting Vantz Tolve DJ: " + shell.error_text());

  static Runtime runtime;
  static AppHandle app;
  app.assets = assets;
  app.runtime = &runtime;
  os::Shell* s = shell->get();
  // The handle is read per request: its state is registered by the set-up step.
  auto registered = s->register_scheme("vantztolve", make_scheme_handler(&app));
  if (!registered) fatal("error while starting Vantz Tolve DJ: " + registered.error_text());
  s->limit_scheme_bodies(
      [](std::string_view method, std::string_view path) { return request_body_limit(method, path).bytes; });
  g_shell = s;
  watch_stop_signals();

  // The machine's sleep and network events, for the windowed program only.
  const bool system_events = !options.headless;
  int code = s->run([s, system_events] {
    auto st = setup_app(*s, app);
    if (!st)
      fatal("Failed to setup app: error encountered during setup hook: " + st.error_text(),
            st.error_text() + "\n\nVantz Tolve DJ keeps its music library and settings in " +
                data_folder_path().string() + ".");
    if (system_events) os::start_system_event_sources();
  });
  g_shell = nullptr;
  on_run_event(app.state.get(), RunEvent::exit);
  os::SingleInstance::release();
  // Threads of the set-up live until the process ends; leave without
  // running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace vt::app
