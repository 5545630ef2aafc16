// The program's identity and the settings of the desktop shell, fixed when the
// program is built and assembled once at start into the application context,
// with which the shell is then built. Nothing here is read at run time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The full JSON type: the application config holds the plug-in settings as a value.
#include <nlohmann/json.hpp>

#include "app/assets/asset_table.h"
#include "os/result.h"

namespace vt::app {

inline constexpr std::string_view kProductName = "Vantz Tolve DJ";
inline constexpr std::string_view kPackageName = "vantztolve-dj";

// Public half of the key that signs releases, as the updater expects it: the
// standard base64 of a two-line minisign public-key text. A build setting
// (VT_UPDATER_PUBLIC_KEY); left empty, the build makes a development key
// pair in its own folder and uses its public half. An update signed by any
// other key is refused.
std::string_view updater_public_key();

// The program that installs a downloaded update, a build setting
// (VT_UPDATE_INSTALLER); empty: the package replaces the executable itself.
std::string_view update_installer_command();

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;         // single-instance key and data-folder name
  std::string front_end_folder;   // the folder the build embeds, relative to the repository
  std::vector<std::string> windows;                // none: set-up builds the main window in code
  std::optional<std::string> content_security_policy;  // none: the router sets its own
  std::vector<std::string> capabilities;           // none: no page may call a shell command
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins;  // {"updater": {...}}, keys in their given order
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string text() const;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The shell's permission tables. The program declares no capability, so no
// shell command is allowed (or denied) to any window or web view: pages reach
// the native side only through the URI scheme and web messages.
struct AccessControl {
  std::vector<std::string> manifests;         // identifiers of the registered plug-in manifests
  std::vector<std::string> core_default_set;  // the "core" manifest's default permissions
  bool allows(std::string_view window, std::string_view command) const;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  // Every window's icon: the front end's own pictures (PNG) at the sizes a
  // desktop shows, smallest first; a picture the table lacks is left out.
  std::vector<std::string> window_icons;
  AccessControl access;
  AssetTable assets;
};

// The front end's icon pictures the windows carry, from the embedded table.
std::vector<std::string> window_icon_images(const AssetTable& assets);

// The updater's settings object.
nlohmann::ordered_json updater_settings();

// Assembles the context in its fixed order around the embedded file table.
AppContext build_app_context(AssetTable assets);

// Builds the context on a joined thread with an 8 MiB stack, from the table
// linked into the executable; fails only when that thread cannot be made.
Result<AppContext> run_context_builder();

}  // namespace vt::app
