#include "os/opener.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/session_bus.h"
#include "os/thread.h"

extern char** environ;

namespace vt::os {
namespace {

// An opener still running after this long has started a program that took
// the address (xdg-open on a desktop it knows no tool for runs the browser
// in the foreground); one that could not do it says so well within it.
constexpr auto kVerdictWait = std::chrono::seconds(5);
constexpr int kFileManagerWaitMs = 10000;

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// xdg-open's exit status, or success when it is still running at the end of
// the wait. Reaped in the background either way, so it leaves no zombie.
Status run_xdg_open(const std::string& target) {
  std::vector<std::string> args = {"xdg-open", target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error{std::string("cannot start xdg-open: ") + std::strerror(rc)};
  struct Verdict {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;
  };
  auto verdict = std::make_shared<Verdict>();
  std::thread([pid, verdict] {
    set_current_thread_name("xdg-open-wait");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(verdict->mu);
    verdict->status = status;
    verdict->cv.notify_all();
  }).detach();
  std::unique_lock lock(verdict->mu);
  if (!verdict->cv.wait_for(lock, kVerdictWait, [&] { return verdict->status.has_value(); })) return {};
  const int status = *verdict->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Error{"xdg-open could not open it (exit status " + std::to_string(WEXITSTATUS(status)) + ")"};
  return Error{"xdg-open ended by signal " + std::to_string(WTERMSIG(status))};
}

Status launch_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  return Error{gerror_text(error)};
}

std::optional<std::string> file_uri(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string out = uri;
  g_free(uri);
  return out;
}

// xdg-open first, then GIO's handler for `uri`.
Status open_with_desktop(const std::string& target, const std::optional<std::string>& uri) {
  if (target.empty()) return Error{"nothing to open"};
  // xdg-open takes no "--": a target that begins with "-" would be read as
  // one of its options.
  if (target[0] == '-') return Error{"refused to open: " + target};
  Status first = run_xdg_open(target);
  if (first) return first;
  if (!uri) return first;
  Status second = launch_default_handler(*uri);
  if (second) return second;
  return Error{first.error_text() + "; " + second.error_text()};
}

Status show_in_file_manager(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return Error{"the file has no address"};
  GDBusConnection* bus = session_bus();
  if (!bus) return Error{"no session bus"};
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri->c_str());
  GError* error = nullptr;
  // Activation allowed: a file manager that is not running yet is started.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kFileManagerWaitMs, nullptr, &error);
  if (!reply) return Error{gerror_text(error)};
  g_variant_unref(reply);
  return {};
}

}  // namespace

Status open_url(const std::string& url) { return open_with_desktop(url, url); }

Status open_path(const std::string& path) { return open_with_desktop(path, file_uri(path)); }

Status reveal_path(const std::string& path) {
  if (show_in_file_manager(path)) return {};
  std::filesystem::path p(path);
  std::error_code ec;
  return open_path(std::filesystem::is_directory(p, ec) ? p.string() : p.parent_path().string());
}

}  // namespace vt::os
