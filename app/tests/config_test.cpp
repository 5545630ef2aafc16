#include "app/config.h"

#include <gtest/gtest.h>

#include "app/protocol/assets.h"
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
  for (const char* command : {"plugin:opener|open_url", "plugin:updater|check", "core:window|close"}) {
    EXPECT_FALSE(context.access.allows("main", command)) << command;
  }

  // The context carries the linked front end.
  EXPECT_EQ(serve_embedded_file(context.assets, "/").status, 200);
}

TEST(AppContext, UpdaterSettingsInTheirOrder) {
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
