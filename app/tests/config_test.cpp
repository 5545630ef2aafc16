/*
 * Runs the context builder and compares the result with the values the application should ship.
 * One test walks the built context from configuration to package, access rules, window icons and
 * the front end it serves. Another reads the desktop file next to the built executable and ties
 * its entries back to the same identifier constants. The last compares the updater settings as
 * text and checks that they arrive unchanged in the configuration's plugin section.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "app/protocol/assets.h"
#include "app/setup.h"
#include "os/files.h"
#include "app/version.h"

namespace vt::app {
namespace {

TEST(AppContext, IdentityPackageAndShellSettings) {
  auto built = run_context_builder();
  ASSERT_TRUE(built.ok()) << built.error_text();
  const AppContext& context = *built;
  EXPECT_EQ(context.config.product_name, "Vantz Tolve DJ");
  EXPECT_EQ(context.config.version, "1.0.11");
  EXPECT_EQ(context.config.identifier, "com.vantztolve.dj");
  EXPECT_TRUE(context.config.windows.empty());
  EXPECT_FALSE(context.config.content_security_policy.has_value());
  EXPECT_TRUE(context.config.capabilities.empty());
  EXPECT_EQ(context.config.bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(context.config.bundle_icons.back(), "icons/icon.ico");

  EXPECT_EQ(context.package.name, "Vantz Tolve DJ");
  EXPECT_EQ(context.package.version.major, 1u);
  EXPECT_EQ(context.package.version.minor, 0u);
  EXPECT_EQ(context.package.version.patch, 11u);
  EXPECT_EQ(context.package.version.text(), kAppVersion);
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.package_name, "vantztolve-dj");

  EXPECT_EQ(context.access.manifests.size(), 15u);
  EXPECT_EQ(context.access.manifests.front(), "core");
  EXPECT_EQ(context.access.manifests.back(), "window-state");
  EXPECT_EQ(context.access.core_default_set.size(), 9u);
  // Listing the manifests and a default set grants nothing here: with no capabilities configured,
  // the main window is refused these three commands.
  for (const char* command : {"plugin:opener|open_url", "plugin:updater|check", "core:window|close"}) {
    EXPECT_FALSE(context.access.allows("main", command)) << command;
  }

  // The windows' icons are the front end's own pictures, 16 to 256 pixels square.
  std::vector<uint32_t> sizes;
  for (const std::string& png : context.window_icons) {
    ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    // The width is big-endian at offset 16, after the 8-byte signature and the chunk's 4-byte
    // length and 4-byte type; bytes 0, 0, 1, 0 give 256. The uint8_t casts keep a byte of 0x80 or
    // more from being sign-extended.
    sizes.push_back(uint32_t(uint8_t(png[16])) << 24 | uint32_t(uint8_t(png[17])) << 16 | uint32_t(uint8_t(png[18])) << 8 |
                    uint8_t(png[19]));  // the width in the header chunk
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 32, 48, 256}));

  // The context carries the linked front end.
  EXPECT_EQ(serve_embedded_file(context.assets, "/").status, 200);
}

// The desktop file beside the executable, under the name the dock's launcher
// entry gives it and the class its windows carry.
TEST(AppContext, TheExecutableCarriesItsDesktopFile) {
  const std::filesystem::path exe = VT_APP_EXE;
  auto text = os::read_file(exe.parent_path() / kDesktopFile);
  ASSERT_TRUE(text.has_value());
  std::map<std::string, std::string> entry;
  std::istringstream lines(*text);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line) && line == "[Desktop Entry]") << *text;
  // Splits at the first '=' only, so a value may hold further ones, and skips lines without any.
  while (std::getline(lines, line))
    if (size_t eq = line.find('='); eq != std::string::npos) entry[line.substr(0, eq)] = line.substr(eq + 1);
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Name"], "Vantz Tolve DJ");
  EXPECT_EQ(entry["Exec"], "\"" + exe.string() + "\"");
  EXPECT_EQ(entry["StartupWMClass"], std::string(kAppIdentifier));
  EXPECT_EQ(std::string(kDesktopFile), std::string(kAppIdentifier) + ".desktop");
  // An icon that cannot be read becomes empty text, which fails the check and prints the path.
  EXPECT_TRUE(os::read_file(entry["Icon"]).value_or("").starts_with("\x89PNG")) << entry["Icon"];
}

TEST(AppContext, UpdaterSettingsInTheirOrder) {
  // Compared as text because the order of the keys is part of what is checked.
  std::string text = updater_settings().dump();
  EXPECT_TRUE(text.starts_with(R"({"endpoints":[],"pubkey":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","requireSignedVersion":true,"windows":{"installMode":"passive"}})")) << text;
  EXPECT_EQ(updater_public_key().size(), 152u);
  auto built = run_context_builder();
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->config.plugins.dump(), R"({"updater":)" + text + "}");
}

}  // namespace
}  // namespace vt::app
