// The recording routes under "/__desktop/rec": recording info, start, stop,
// pause, the page's clock anchors and PCM pages, byte ranges of recorded
// files, the MP3 hand-over, reveal in the file manager and the folder choice.
#pragma once

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/protocol/request.h"
#include "app/store/recording.h"
#include "os/disk.h"
#include "vt-audio/engine/engine.h"

namespace vt::app {

class Runtime;

// The request handler, given what it needs of the application directly so
// tests can drive it without a window: the data folder, the engine, the task
// runtime (nothing: start and stop run on the calling thread) and the folder
// dialog (nothing: every choice counts as cancelled).
struct RecRouteContext {
  std::filesystem::path data_dir;
  audio::AudioEngine engine;
  Runtime* runtime = nullptr;
  FolderPicker pick_folder;
  std::shared_ptr<os::Disk> disk;  // nothing: the system's
};

ProtocolResponse handle_rec_request(const RecRouteContext& context, const ProtocolRequest& request);

}  // namespace vt::app
