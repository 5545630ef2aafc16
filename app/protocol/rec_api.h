// The recording routes under "/__desktop/rec": recording info, start, stop,
// pause, the page's clock anchors and PCM pages, byte ranges of recorded
// files, the MP3 hand-over, reveal in the file manager and the folder choice.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/protocol/request.h"
#include "app/store/recording.h"
#include "os/disk.h"
#include "vt-audio/engine/engine.h"

namespace vt::app {

class Runtime;

// The request handler, given what it needs of the application directly so
// tests can drive it without a window: the recording settings of the data
// folder, the engine, the task runtime (nothing: start and stop run on the
// calling thread) and the folder dialog (nothing: every choice counts as
// cancelled).
struct RecRouteContext {
  std::shared_ptr<RecordingSettings> settings;
  audio::AudioEngine engine;
  Runtime* runtime = nullptr;
  FolderPicker pick_folder;
  std::shared_ptr<os::Disk> disk;  // nothing: the system's
};

ProtocolResponse handle_rec_request(const RecRouteContext& context, const ProtocolRequest& request);

// 200 with the recorder's status record.
ProtocolResponse recorder_status_response(const audio::RecorderStatus& status);

// The answer of POST /__desktop/rec/folder/choose: the dialog, then the
// chosen folder checked (409 with the reason it can't be used) and saved
// (500 when the settings file can't be written).
ProtocolResponse choose_recordings_folder(RecordingSettings& settings, const audio::AudioEngine& engine,
                                          const FolderPicker& pick);

// The body of a PCM page: little-endian 32-bit floats, a partial last one dropped.
std::vector<float> parse_page_samples(std::string_view body);

}  // namespace vt::app
