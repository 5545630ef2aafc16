#include "vt-audio/outputs/asio/asio_probe.h"

#include "vt-audio/outputs/asio/asio_host.h"

namespace vt::audio {

Result<AsioDriverDetails> probe_asio_driver(const AsioDriverEntry& entry, const std::string& key) {
  os::AudioThreadScope thread_scope(os::audio_backend());
  // As in the host session, the driver gets a null window handle here.
  auto created = create_asio_driver(entry, nullptr);
  Result<AsioDriverDetails> out = make_error("");
  if (created) {
    AsioDriverDetails details = query_asio_details(*created.value());
    created.value().reset();
    cache_asio_details(key, clone_asio_details(details));
    out = std::move(details);
  } else {
    note_asio_error(key, created.error_text());
    out = make_error(created.error_text());
  }
  return out;
}

}  // namespace vt::audio
