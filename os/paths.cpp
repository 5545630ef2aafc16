/*
 * Finds the user's folders from the environment, with fixed fallbacks, and reserves names for
 * downloads by creating the files. The folder lookups build on home_dir(), which yields a path
 * even without HOME or a password entry.
 */
#include "os/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vt::os {
namespace {

std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  return std::filesystem::path(v);
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto h = env_path("HOME"); !h.empty()) return h;
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::filesystem::path local_app_data_dir() {
  // A relative value is ignored, as it would change meaning with the working directory.
  if (auto x = env_path("XDG_DATA_HOME"); !x.empty() && x.is_absolute()) return x;
  return home_dir() / ".local" / "share";
}

// An entry of $XDG_CONFIG_HOME/user-dirs.dirs ("XDG_MUSIC_DIR"), else
// `fallback` under the home folder.
static std::filesystem::path xdg_user_dir(const std::string& name, const char* fallback) {
  std::filesystem::path config = env_path("XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) config = home_dir() / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = name + "=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // For "$HOME/Music" the rest is "/Music"; relative_path() drops its slash, because joining an
    // absolute path would discard the home folder.
    if (v.rfind("$HOME", 0) == 0) return home_dir() / std::filesystem::path(v.substr(5)).relative_path();
    // Any other form is passed over and the scan goes on to later lines.
    if (!v.empty() && v.front() == '/') return v;
  }
  return home_dir() / fallback;
}

std::filesystem::path music_dir() { return xdg_user_dir("XDG_MUSIC_DIR", "Music"); }

std::filesystem::path documents_dir() { return xdg_user_dir("XDG_DOCUMENTS_DIR", "Documents"); }

std::filesystem::path downloads_dir() { return xdg_user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

std::optional<std::filesystem::path> reserve_download_file(const std::filesystem::path& dir, std::string_view suggested) {
  std::string name(suggested);
  // Keeps what follows the last separator of either kind, so "../a/b.txt" becomes "b.txt" and the
  // file stays inside `dir`.
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  // A name made up of dots, such as "..", is empty by now.
  if (name.empty()) name = "download";
  const std::filesystem::path plain(name);
  // The number goes before the last extension: "a.tar.gz" is tried next as "a.tar (1).gz".
  const std::string stem = plain.stem().string();
  const std::string ext = plain.extension().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path path = dir / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL makes the check and the creation one step, so two callers can't get the same name.
    // The empty file stays behind to hold it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another try; a folder that could not be created also ends here.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::filesystem::path runtime_dir() {
  if (auto x = env_path("XDG_RUNTIME_DIR"); !x.empty() && x.is_absolute()) return x;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // The user id keeps the folders of different users apart in a shared temporary directory.
  dir /= "vantztolve-" + std::to_string(getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

}  // namespace vt::os
