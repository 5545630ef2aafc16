/*
 * Assembles the constant application context: identity, updater settings, icons, permission tables
 * and the embedded files. The builder runs on a joined thread and hands its result back through a
 * local. The asset table travels by value through the build, is read for the icons and is then
 * moved into the context, so the reading has to come first.
 */
#include "app/config.h"

#include <algorithm>

#include "app/setup.h"
#include "app/version.h"
#include "os/thread.h"

namespace vt::app {

namespace {

// "1.0.11" -> {1, 0, 11}; the version is a build constant, so a malformed
// one is a build fault that the tests catch.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      if (++part == 3) break;
    } else if (c >= '0' && c <= '9') {
      *parts[part] = *parts[part] * 10 + unsigned(c - '0');
    } else {
      // Any other character ends the reading, and what was read so far stands: "1.2-rc3" gives {1,
      // 2, 0}.
      break;
    }
  }
  return v;
}

}  // namespace

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

#ifndef VT_UPDATE_INSTALLER
#define VT_UPDATE_INSTALLER ""
#endif

std::string_view update_installer_command() { return VT_UPDATE_INSTALLER; }

// Refuses whatever the arguments; the tables in this struct aren't consulted.
bool AccessControl::allows(std::string_view, std::string_view) const { return false; }

nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array();  // the update check supplies the address
  updater["pubkey"] = std::string(updater_public_key());
  updater["requireSignedVersion"] = true;
  updater["windows"] = {{"installMode", "passive"}};
  return updater;
}

std::vector<std::string> window_icon_images(const AssetTable& assets) {
  std::vector<std::string> out;
  for (const char* path : {"/favicon-16.png", "/favicon-32.png", "/favicon-48.png", "/icon-256.png"})
    if (auto png = assets.lookup_asset(path)) out.push_back(std::move(*png));
  return out;
}

AppContext build_app_context(AssetTable assets) {
  AppContext context;

  AppConfig& config = context.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = kAppIdentifier;
  config.front_end_folder = "web";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  config.plugins = nlohmann::ordered_json::object();
  config.plugins["updater"] = updater_settings();

  context.package = PackageInfo{std::string(kProductName), parse_version(kAppVersion), "",
                                std::string(kProductName), std::string(kPackageName)};

  // Needs the table before it is moved into the context below; read afterwards, the icons could be
  // missing.
  context.window_icons = window_icon_images(assets);

  context.access.manifests = {"core",       "core:app",       "core:event",   "core:image", "core:menu",
                              "core:path",  "core:resources", "core:tray",    "core:webview",
                              "core:window", "dialog",        "notification", "opener",     "updater",
                              "window-state"};
  context.access.core_default_set = {"core:path:default",  "core:event:default",     "core:window:default",
                                     "core:webview:default", "core:app:default",     "core:image:default",
                                     "core:resources:default", "core:menu:default", "core:tray:default"};

  context.assets = std::move(assets);
  return context;
}

Result<AppContext> run_context_builder() {
  // Filled by the other thread. The join comes before the read, so no lock is needed, and the
  // error return below keeps an unfilled value from being dereferenced.
  std::optional<AppContext> built;
  Status ran = os::run_joined({"", os::kLargeStack}, [&] { built = build_app_context(embedded_asset_table()); });
  if (!ran) return ran.error();
  return std::move(*built);
}

}  // namespace vt::app
