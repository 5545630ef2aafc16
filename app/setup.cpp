/*
 * Makes the data folder before the state is built, because the state opens its files there; an
 * existing folder is no failure.
 */
#include "app/setup.h"

#include <system_error>

#include "os/paths.h"

namespace vt::app {

std::filesystem::path data_folder_path() { return os::local_app_data_dir() / kAppIdentifier; }

Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Error{ec.message()};
  return AppState::create(data_dir);
}

}  // namespace vt::app
