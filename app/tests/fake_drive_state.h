// The application state of a route test, with its library on one fake fixed
// drive (label "GIGS") mounted at a folder of the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/state.h"
#include "app/tests/test_folder.h"
#include "os/credentials.h"
#include "os/volumes.h"
#include "vt-library/library.h"

namespace vt::app::testing {

// Plugs `drive` into `drives`; null (and a failed expectation) when the state
// or its library cannot be built.
inline std::shared_ptr<AppState> state_with_fake_drive_library(const test::TestFolder& dir,
                                                               const std::filesystem::path& drive,
                                                               const std::shared_ptr<os::FakeVolumes>& drives) {
  std::filesystem::create_directories(drive);
  drives->plug({.root = drive.string(), .label = "GIGS", .serial = 0x42});
  auto built = AppState::create(dir / "data", std::make_unique<os::MemoryCredentialStore>());
  EXPECT_TRUE(built.ok()) << built.error_text();
  if (!built) return nullptr;
  std::shared_ptr<AppState> state(std::move(*built));
  auto lib = library::open_library(dir / "fake", library::VolumeProbe(drives));
  EXPECT_TRUE(lib) << lib.error_text();
  if (!lib) return nullptr;
  state->library = *lib;
  return state;
}

}  // namespace vt::app::testing
