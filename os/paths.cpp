#include "os/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (v.rfind("$HOME", 0) == 0) return home_dir() / std::filesystem::path(v.substr(5)).relative_path();
    if (!v.empty() && v.front() == '/') return v;
  }
  return home_dir() / fallback;
}

std::filesystem::path music_dir() { return xdg_user_dir("XDG_MUSIC_DIR", "Music"); }

std::filesystem::path documents_dir() { return xdg_user_dir("XDG_DOCUMENTS_DIR", "Documents"); }

std::filesystem::path runtime_dir() {
  if (auto x = env_path("XDG_RUNTIME_DIR"); !x.empty() && x.is_absolute()) return x;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  dir /= "vantztolve-" + std::to_string(getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

}  // namespace vt::os
