/*
 * Answers what a driver offers, from the cache if it is already playing and otherwise by probing
 * it on a separate thread. The driver-use lock is held throughout, while the engine's state lock
 * covers only the look at the running streams.
 */
#include "vt-audio/outputs/asio/asio_probe_task.h"

#include <optional>
#include <stdexcept>

#include "os/thread.h"
#include "vt-audio/outputs/asio/asio_probe.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/engine/engine_ops.h"

namespace vt::audio {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::mutex& asio_driver_use_lock() {
  static std::mutex lock;
  return lock;
}

Result<AsioDriverDetails> asio_probe_task(AudioEngine engine, std::string id) {
  std::lock_guard<std::mutex> one_driver(asio_driver_use_lock());
  {
    // Released before the probe, so a slow driver does not hold up the engine's state.
    auto st = engine.lock();
    bool other_asio = false;
    for (const auto& s : st->streams) {
      if (s->info.backend != "asio") continue;
      if (ascii_iequal(s->info.device_id, id)) {
        if (auto cached = cached_asio_details(id)) return std::move(*cached);
        return make_error(kDriverHasNotSaid);
      }
      other_asio = true;
    }
    if (other_asio) return make_error(kAnotherAsioPlaying);
  }

  auto entry = find_asio_driver(id);
  if (!entry) return entry.error();

  // The driver gets a thread (and device apartment) of its own; a driver that
  // never returns holds this task until it does.
  std::optional<Result<AsioDriverDetails>> outcome;
  // The thread is joined before this returns, which keeps the captured references valid.
  Status ran = os::run_joined({"", os::kDefaultStack}, [&] {
    try {
      outcome.emplace(probe_asio_driver(*entry, id));
    } catch (...) {
      // An exception leaving a thread would end the process; an empty outcome reports it as a
      // crash instead.
      outcome.reset();
    }
  });
  if (!ran) throw std::runtime_error("the ASIO probe thread could not start: " + ran.error_text());
  if (!outcome) return make_error(kAsioProbeCrashed);
  if (!*outcome) return outcome->error();

  // Reached only after success, with the new details already cached.
  std::vector<OutputDevice> devices = refresh_output_devices(engine, true);
  emit_engine_event(engine, devices_event(output_devices_json(devices)));
  return std::move(outcome->value());
}

}  // namespace vt::audio
