#include "os/audio_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "os/clock.h"
#include "os/log.h"

namespace vt::os {

namespace {

constexpr uint32_t kDefaultPeriodUs = 10'000;  // the period a shared stream asks for
// A sound server's stream has longer periods: the server asks for its frames
// on its own schedule, and its plugin's thread must also wake for each ask.
constexpr uint32_t kServerPeriodUs = 20'000;
constexpr uint32_t kProbeRate = 48000;
constexpr const char* kDefaultEndpointId = "alsa:default";
// A wake without room sleeps at least this long, and a sound server's stream
// wakes at most once in it whatever its plugin says: its thread cannot spin.
constexpr int64_t kMinSleepNs = 1'000'000;
constexpr unsigned kAlsaMajor = 116;        // the kernel's sound devices

// ---- ALSA's own messages ----

// Listing and probing open PCMs that may well not be there (a machine
// without a card, a card without a "default:CARD" definition): what ALSA
// says about those is expected and dropped.
thread_local int quiet_depth = 0;

struct Quiet {
  Quiet() { ++quiet_depth; }
  ~Quiet() { --quiet_depth; }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
};

void alsa_message(const char* file, int line, const char* function, int err, const char* format, ...) {
  if (quiet_depth > 0) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char full[768];
  std::snprintf(full, sizeof full, "%s:%d (%s) %s%s%s", file ? file : "?", line, function ? function : "?", text,
                err ? ": " : "", err ? snd_strerror(err) : "");
  log_line("alsa", full);
}

void install_message_handler() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_message); });
}

// ---- Errors ----

AudioError pcm_error(int err) {
  switch (-err) {
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN: return AudioError{kAudioDeviceInvalidated, {}};
    case EBUSY: return AudioError{kAudioDeviceInUse, {}};
    default: return AudioError{kAudioFail, snd_strerror(err)};
  }
}

AudioError format_refused() { return AudioError{kAudioUnsupportedFormat, {}}; }

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// 100-ns units of `frames` at `rate`, and back (nearest frame).
int64_t hns_of(uint64_t frames, uint32_t rate) { return int64_t(frames * 10'000'000 / std::max<uint32_t>(rate, 1)); }
uint32_t frames_of(int64_t hns, uint32_t rate) {
  if (hns <= 0) return 0;
  return uint32_t((uint64_t(hns) * rate + 5'000'000) / 10'000'000);
}

// ---- Endpoints ----

enum class EndpointKind : uint8_t { hardware, system_default, named };

class DefaultWatch;

struct EndpointInfo {
  std::string id;  // with the prefix
  std::string name;
  EndpointKind kind = EndpointKind::named;
  std::string pcm;         // named and default: the PCM to open
  std::string card_id;     // hardware
  int device = 0;          // hardware
  std::shared_ptr<DefaultWatch> watch;  // system default: told when it does not open
};

std::string hw_name(const EndpointInfo& e) {
  return "hw:CARD=" + e.card_id + ",DEV=" + std::to_string(e.device);
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Opens a playback PCM that never blocks; the error code on failure.
int open_pcm(const std::string& name, PcmHandle& out) {
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return err;
  out.reset(pcm);
  return 0;
}

// The default PCM counts when it opens, and also when it is busy: a device
// that we play on ourselves (no mixing in front of it) does not vanish.
bool default_present(const AlsaOptions& options) {
  Quiet quiet;
  PcmHandle pcm;
  if (options.probed) options.probed();
  const int err = open_pcm(options.default_pcm, pcm);
  return err == 0 || err == -EBUSY;
}

// The folders whose entries come and go with what the default PCM reaches:
// the kernel's sound devices, and the sockets of a sound server (PulseAudio's
// or PipeWire's, in the user's runtime folder or where PULSE_SERVER says).
std::vector<std::string> system_watched_dirs() {
  std::vector<std::string> dirs = {"/dev/snd"};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    dirs.push_back(runtime);
    dirs.push_back(std::string(runtime) + "/pulse");
  }
  if (const char* server = std::getenv("PULSE_SERVER")) {
    const std::string_view v(server);
    if (v.starts_with("unix:")) {
      const std::string path(v.substr(5));
      if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0)
        dirs.push_back(path.substr(0, slash));
    }
  }
  return dirs;
}

// Whether the default PCM is there, asked of ALSA only when a watched
// folder changed since the last answer: opening it reaches the sound server,
// which the supervisor's rounds four times a second must not do. Without
// inotify every question opens it.
class DefaultWatch {
 public:
  explicit DefaultWatch(std::vector<std::string> dirs)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), dirs_(std::move(dirs)), wds_(dirs_.size(), -1) {}
  ~DefaultWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DefaultWatch(const DefaultWatch&) = delete;
  DefaultWatch& operator=(const DefaultWatch&) = delete;

  bool present(const AlsaOptions& options) {
    std::lock_guard<std::mutex> lock(lock_);
    const bool folders_changed = changed();
    if (recheck_.exchange(false) || folders_changed || !present_) present_ = default_present(options);
    return *present_;
  }

  // The default PCM failed to open: the next question opens it again. A
  // sound server that crashed leaves its socket file, so no folder changes.
  void recheck() { recheck_.store(true); }

 private:
  // A folder newly watched (one that appeared) counts as a change, as does
  // any entry made, removed or changed in one.
  bool changed() {
    if (fd_ < 0) return true;
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      changed = true;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_IGNORED)  // the folder went: watched again once it is back
          for (int& wd : wds_)
            if (wd == ev->wd) wd = -1;
        at += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (wds_[i] >= 0) continue;
      wds_[i] = inotify_add_watch(fd_, dirs_[i].c_str(),
                                  IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR);
      if (wds_[i] >= 0) changed = true;
    }
    return changed;
  }

  std::mutex lock_;
  int fd_;
  std::vector<std::string> dirs_;
  std::vector<int> wds_;
  std::optional<bool> present_;
  std::atomic<bool> recheck_{false};
};

EndpointInfo default_info(const AlsaOptions& options, std::shared_ptr<DefaultWatch> watch) {
  EndpointInfo e;
  e.id = kDefaultEndpointId;
  e.name = "System default";
  e.kind = EndpointKind::system_default;
  e.pcm = options.default_pcm;
  e.watch = std::move(watch);
  return e;
}

std::optional<EndpointInfo> default_endpoint(const AlsaOptions& options, const std::shared_ptr<DefaultWatch>& watch) {
  if (!watch->present(options)) return std::nullopt;
  return default_info(options, watch);
}

// Every playback device of every card, in card and device order.
std::vector<EndpointInfo> card_endpoints() {
  Quiet quiet;
  std::vector<EndpointInfo> out;
  snd_ctl_card_info_t* card_info = nullptr;
  snd_pcm_info_t* pcm_info = nullptr;
  if (snd_ctl_card_info_malloc(&card_info) < 0) return out;
  if (snd_pcm_info_malloc(&pcm_info) < 0) {
    snd_ctl_card_info_free(card_info);
    return out;
  }
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0) < 0) continue;
    if (snd_ctl_card_info(ctl, card_info) == 0) {
      const std::string card_id = snd_ctl_card_info_get_id(card_info);
      const std::string card_name = snd_ctl_card_info_get_name(card_info);
      int device = -1;
      while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
        snd_pcm_info_set_device(pcm_info, unsigned(device));
        snd_pcm_info_set_subdevice(pcm_info, 0);
        snd_pcm_info_set_stream(pcm_info, SND_PCM_STREAM_PLAYBACK);
        if (snd_ctl_pcm_info(ctl, pcm_info) < 0) continue;  // a capture-only device
        EndpointInfo e;
        e.kind = EndpointKind::hardware;
        e.card_id = card_id;
        e.device = device;
        e.id = std::string(kAlsaIdPrefix) + hw_name(e);
        const std::string device_name = snd_pcm_info_get_name(pcm_info);
        e.name = device_name.empty() ? card_name : card_name + ": " + device_name;
        out.push_back(std::move(e));
      }
    }
    snd_ctl_close(ctl);
  }
  snd_pcm_info_free(pcm_info);
  snd_ctl_card_info_free(card_info);
  return out;
}

std::vector<EndpointInfo> named_endpoints(const AlsaOptions& options) {
  std::vector<EndpointInfo> out;
  for (const auto& name : options.named_pcms) {
    EndpointInfo e;
    e.id = kAlsaIdPrefix + name;
    e.name = name;
    e.kind = EndpointKind::named;
    e.pcm = name;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<EndpointInfo> list_endpoints(const AlsaOptions& options, const std::shared_ptr<DefaultWatch>& watch) {
  std::vector<EndpointInfo> out;
  if (auto d = default_endpoint(options, watch)) out.push_back(std::move(*d));
  for (auto& e : card_endpoints()) out.push_back(std::move(e));
  for (auto& e : named_endpoints(options)) out.push_back(std::move(e));
  return out;
}

// "hw:CARD=<id>,DEV=<n>" as this back end names card devices.
std::optional<std::pair<std::string, int>> parse_hw_name(std::string_view name) {
  constexpr std::string_view head = "hw:CARD=";
  if (!name.starts_with(head)) return std::nullopt;
  name.remove_prefix(head.size());
  const size_t comma = name.find(",DEV=");
  if (comma == std::string_view::npos || comma == 0) return std::nullopt;
  const std::string_view digits = name.substr(comma + 5);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int device = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    device = device * 10 + (c - '0');
  }
  return std::pair{std::string(name.substr(0, comma)), device};
}

// ---- How a PCM wakes its streams ----

// "null" and "file" never block: a timer of ours paces them.
bool paced_type(snd_pcm_t* pcm) {
  const snd_pcm_type_t type = snd_pcm_type(pcm);
  return type == SND_PCM_TYPE_NULL || type == SND_PCM_TYPE_FILE;
}

// Whether the kernel's sound devices (or our timer) wake a stream of this
// PCM. Otherwise a user-space sound server does, through a plugin ("pulse"):
// its room is what it asks for, and its descriptors may say there is room
// when none is.
bool woken_by_kernel(snd_pcm_t* pcm) {
  if (paced_type(pcm)) return true;
  pollfd fds[16];
  const int n = snd_pcm_poll_descriptors(pcm, fds, 16);
  if (n <= 0) return false;
  return std::all_of(fds, fds + n, [](const pollfd& p) {
    struct stat st {};
    return fstat(p.fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kAlsaMajor;
  });
}

// ---- Sample formats ----

snd_pcm_format_t alsa_format(const WaveFormatEx& f) {
  const bool extensible = f.format_tag == uint16_t(FormatTag::extensible);
  const bool is_float = f.format_tag == uint16_t(FormatTag::ieee_float) ||
                        (extensible && f.sub_format == SubFormat::ieee_float);
  if (is_float) return f.bits_per_sample == 32 ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_UNKNOWN;
  switch (f.bits_per_sample) {
    case 16: return SND_PCM_FORMAT_S16_LE;
    case 24: return SND_PCM_FORMAT_S24_3LE;
    case 32: return SND_PCM_FORMAT_S32_LE;  // 24 valid bits sit at the top, as S32 has them
    default: return SND_PCM_FORMAT_UNKNOWN;
  }
}

WaveFormatEx float_format(uint32_t rate, uint16_t channels) {
  WaveFormatEx f;
  f.format_tag = uint16_t(FormatTag::extensible);
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = 32;
  f.block_align = uint16_t(channels * 4);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.cb_size = 22;
  f.valid_bits_per_sample = 32;
  f.sub_format = SubFormat::ieee_float;
  return f;
}

bool same_stream_format(const WaveFormatEx& a, const WaveFormatEx& b) {
  return a.samples_per_sec == b.samples_per_sec && a.channels == b.channels && alsa_format(a) == alsa_format(b);
}

// Interleaved frames of `f` at `rate`; `exact` refuses ALSA's resampling.
bool set_stream_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, snd_pcm_format_t f, uint16_t channels,
                       uint32_t rate, bool exact) {
  return snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
         snd_pcm_hw_params_set_format(pcm, hw, f) == 0 && snd_pcm_hw_params_set_channels(pcm, hw, channels) == 0 &&
         (!exact || snd_pcm_hw_params_set_rate_resample(pcm, hw, 0) == 0) &&
         snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) == 0;
}

// ---- A running stream's device side ----

// Owned by the client and shared with its render client, clock and waiter;
// after the set-up only the render thread touches it.
struct AlsaStream {
  ~AlsaStream() {
    if (status) snd_pcm_status_free(status);
  }

  std::shared_ptr<const AlsaOptions> options;
  PcmHandle pcm;
  bool exclusive = false;
  bool paced = false;  // a PCM that never blocks ("null", "file")
  uint32_t rate = 0;
  uint32_t block_align = 0;
  snd_pcm_uframes_t buffer_frames = 0;  // ALSA's buffer
  snd_pcm_uframes_t period_frames = 0;
  // A shared stream's fill: the buffer it was asked for, which ALSA's can
  // exceed (a sound server rounds it up, dmix has one of its own).
  snd_pcm_uframes_t fill_frames = 0;
  // Room that wakes the render thread (its avail_min).
  snd_pcm_uframes_t wake_room = 0;
  // Every poll descriptor is the kernel's sound device, or a timer of ours
  // paces the stream. Otherwise a user-space sound server answers, and its
  // room is what it asks for, not what has played.
  bool kernel_woken = false;
  std::vector<uint8_t> staging;  // one ALSA buffer
  std::vector<pollfd> fds;
  snd_pcm_status_t* status = nullptr;
  uint64_t written = 0;  // frames handed to ALSA since the start
  bool started = false;
  bool lost = false;  // a wait found the device gone

  // The paced device: it plays from `anchor` on at the stream rate while it
  // has frames, and stops at the end of what it was given (an underrun)
  // until more comes.
  int64_t anchor_ns = 0;
  uint64_t anchor_frames = 0;
  uint64_t consumed = 0;
  int64_t next_wake_ns = 0;
  int64_t last_wake_ns = 0;  // a sound server's stream's last return from a wait
  int64_t period_ns = 0;

  // ---- Audio thread; no lock, no allocation ----

  int fault(AlsaCall call) const { return options->fault ? options->fault(call) : 0; }

  // A device found gone stays gone: every later call of the stream says so.
  AudioError fail(int err) {
    AudioError e = pcm_error(err);
    if (e.code == kAudioDeviceInvalidated) lost = true;
    return e;
  }

  void advance_paced(int64_t now) {
    const uint64_t due = anchor_frames + uint64_t(std::max<int64_t>(now - anchor_ns, 0)) * rate / 1'000'000'000;
    if (due <= written) {
      consumed = due;
    } else {
      consumed = written;
      anchor_ns = now;
      anchor_frames = written;
    }
  }

  bool wait_paced(uint32_t timeout_ms) {
    const int64_t now = monotonic_ns();
    const int64_t limit = now + int64_t(timeout_ms) * 1'000'000;
    if (next_wake_ns > limit) {
      sleep_until(limit);
      return false;
    }
    sleep_until(next_wake_ns);
    next_wake_ns += period_ns;
    const int64_t after = monotonic_ns();
    if (next_wake_ns <= after) next_wake_ns = after + period_ns;  // late: no burst of catch-up wakes
    return true;
  }

  static void sleep_until(int64_t ns) {
    timespec at{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }

  bool wait(uint32_t timeout_ms) {
    if (const int err = fault(AlsaCall::poll)) {
      if (err == -ENODEV) lost = true;
      return true;  // the next call reports it
    }
    if (paced) return wait_paced(timeout_ms);
    const int64_t limit = monotonic_ns() + int64_t(timeout_ms) * 1'000'000;
    if (!kernel_woken) {
      const int64_t earliest = last_wake_ns + kMinSleepNs;
      if (earliest > limit) {
        sleep_until(limit);
        return false;
      }
      if (earliest > monotonic_ns()) sleep_until(earliest);
    }
    const bool woke = wait_for_room(limit);
    if (woke && !kernel_woken) last_wake_ns = monotonic_ns();
    return woke;
  }

  bool wait_for_room(int64_t limit) {
    for (;;) {
      const int64_t left_ms = (limit - monotonic_ns() + 999'999) / 1'000'000;
      if (left_ms <= 0) return false;
      const int ready = poll(fds.data(), nfds_t(fds.size()), int(left_ms));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      unsigned short revents = 0;
      if (const int err = snd_pcm_poll_descriptors_revents(pcm.get(), fds.data(), unsigned(fds.size()), &revents);
          err < 0) {
        if (err == -ENODEV) lost = true;
        return true;
      }
      if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
        if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_DISCONNECTED) lost = true;
        return true;  // an underrun: the padding recovers it
      }
      // The room is ALSA's count, not the descriptor's word: a sound
      // server's plugin says it has room, and keeps its descriptor readable,
      // before a period fits. Until one does, sleep rather than poll again.
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
      if (avail < 0 || snd_pcm_uframes_t(avail) >= wake_room) return true;  // the padding sees to an error
      const int64_t fits_ns = int64_t(uint64_t(wake_room - snd_pcm_uframes_t(avail)) * 1'000'000'000 / rate);
      sleep_until(std::min(monotonic_ns() + std::max<int64_t>(fits_ns, kMinSleepNs), limit));
    }
  }

  // Brings a stream back from an underrun or a suspend without waiting.
  int recover(int err) {
    if (err == -ESTRPIPE) {
      const int resumed = snd_pcm_resume(pcm.get());
      if (resumed == 0 || resumed == -EAGAIN) return resumed;  // -EAGAIN: not yet, try at the next wake
      return snd_pcm_prepare(pcm.get());
    }
    return snd_pcm_recover(pcm.get(), err, 1);
  }

  AudioResult<uint32_t> padding() {
    if (lost) return AudioError{kAudioDeviceInvalidated, {}};
    if (paced) {
      if (const int err = fault(AlsaCall::avail)) return fail(err);
      advance_paced(monotonic_ns());
      return uint32_t(written - consumed);
    }
    const int err = fault(AlsaCall::avail);
    snd_pcm_sframes_t avail = err ? err : snd_pcm_avail_update(pcm.get());
    if (avail == -EPIPE || avail == -ESTRPIPE) {
      const int recovered = recover(int(avail));
      if (recovered == -EAGAIN) return uint32_t(buffer_frames);  // still suspended: no room
      if (recovered < 0) return fail(recovered);
      return uint32_t(0);
    }
    if (avail < 0) return fail(int(avail));
    if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_DISCONNECTED) return fail(-ENODEV);
    // A sound server grants room as it wants more (ALSA's "pulse" plugin
    // grants none until the last grant is used): what it holds beyond the
    // fill is its own, so the stream writes all it asks for.
    const snd_pcm_uframes_t full = kernel_woken || exclusive ? buffer_frames : fill_frames;
    return uint32_t(snd_pcm_uframes_t(avail) >= full ? 0 : full - snd_pcm_uframes_t(avail));
  }

  AudioStatus write(uint32_t frames) {
    if (lost) return AudioError{kAudioDeviceInvalidated, {}};
    const uint8_t* data = staging.data();
    uint32_t left = frames;
    bool recovered = false;
    while (left > 0) {
      const int err = fault(AlsaCall::write);
      const snd_pcm_sframes_t n = err ? err : snd_pcm_writei(pcm.get(), data, left);
      if (n == -EAGAIN) break;  // no room after all: the rest is dropped, the clock shows it
      if ((n == -EPIPE || n == -ESTRPIPE) && !recovered) {
        recovered = true;
        if (const int r = recover(int(n)); r < 0 && r != -EAGAIN) return fail(r);
        continue;
      }
      if (n < 0) return fail(int(n));
      data += size_t(n) * block_align;
      left -= uint32_t(n);
      written += uint64_t(n);
    }
    // A recovered stream is prepared again: it plays once it has frames.
    if (started && !paced && snd_pcm_state(pcm.get()) == SND_PCM_STATE_PREPARED) {
      if (const int s = snd_pcm_start(pcm.get()); s < 0) return fail(s);
    }
    return AudioDone{};
  }

  AudioResult<ClockPosition> position() {
    if (lost) return AudioError{kAudioDeviceInvalidated, {}};
    if (const int err = fault(AlsaCall::status)) return fail(err);
    const int64_t now = monotonic_ns();
    if (paced) {
      advance_paced(now);
      return ClockPosition{consumed, uint64_t(now / 100)};
    }
    if (const int err = snd_pcm_status(pcm.get(), status); err < 0) return fail(err);
    const snd_pcm_state_t state = snd_pcm_status_get_state(status);
    if (state == SND_PCM_STATE_DISCONNECTED) return fail(-ENODEV);
    if (state != SND_PCM_STATE_RUNNING) return AudioError{kAudioFail, {}};  // no position to read now
    const snd_pcm_sframes_t delay = std::max<snd_pcm_sframes_t>(snd_pcm_status_get_delay(status), 0);
    const uint64_t pos = written > uint64_t(delay) ? written - uint64_t(delay) : 0;
    snd_htimestamp_t stamp{};
    snd_pcm_status_get_htstamp(status, &stamp);
    int64_t at = int64_t(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    // A plugin that keeps no stamp, or one on another clock: the time of the call.
    if (at <= 0 || at > now || now - at > 1'000'000'000) at = now;
    return ClockPosition{pos, uint64_t(at / 100)};
  }
};

class AlsaWaiter final : public AudioWaiter {
 public:
  explicit AlsaWaiter(std::shared_ptr<AlsaStream> s) : s_(std::move(s)) {}
  bool wait(uint32_t timeout_ms) override { return s_->wait(timeout_ms); }

 private:
  std::shared_ptr<AlsaStream> s_;
};

class AlsaRenderClient final : public AudioRenderClient {
 public:
  explicit AlsaRenderClient(std::shared_ptr<AlsaStream> s) : s_(std::move(s)) {}
  AudioResult<uint8_t*> get_buffer(uint32_t frames) override {
    if (s_->lost) return AudioError{kAudioDeviceInvalidated, {}};
    if (frames > s_->buffer_frames) return AudioError{kAudioBufferTooLarge, {}};
    return s_->staging.data();
  }
  AudioStatus release_buffer(uint32_t frames, uint32_t) override { return s_->write(frames); }

 private:
  std::shared_ptr<AlsaStream> s_;
};

class AlsaClock final : public AudioClock {
 public:
  explicit AlsaClock(std::shared_ptr<AlsaStream> s) : s_(std::move(s)) {}
  AudioResult<uint64_t> get_frequency() override { return uint64_t(s_->rate); }
  AudioResult<ClockPosition> get_position() override { return s_->position(); }

 private:
  std::shared_ptr<AlsaStream> s_;
};

// ---- Loopback capture: the sound server's monitor ----

// What the default sink of a PulseAudio server (PipeWire's among them)
// plays, through ALSA's "pulse" plugin.
constexpr const char* kMonitorPcm = "pulse:@DEFAULT_MONITOR@";
constexpr uint32_t kCapturePeriodUs = 10'000;
constexpr uint32_t kCapturePacketMs = 100;  // the most one packet holds

// A capture of the monitor, read on the capture thread only: one packet is
// read ahead, stamped with the time base of its first frame, and held until
// it is released.
struct AlsaCapture {
  PcmHandle pcm;
  uint32_t rate = 0;
  snd_pcm_uframes_t packet_frames = 0;
  std::vector<uint8_t> packet;
  uint32_t held = 0;          // frames of the packet read and not released
  uint32_t held_flags = 0;
  uint64_t held_at_hns = 0;
  bool gap = false;           // an overrun lost frames before the next packet

  AudioResult<uint32_t> next() {
    if (held > 0) return held;
    if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_DISCONNECTED) return pcm_error(-ENODEV);
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.get());
    if (avail == -EPIPE || avail == -ESTRPIPE) {
      // The reader fell behind (a busy machine): what was lost is a gap.
      gap = true;
      if (const int err = snd_pcm_recover(pcm.get(), int(avail), 1); err < 0) return pcm_error(err);
      if (const int err = snd_pcm_start(pcm.get()); err < 0 && err != -EBADFD) return pcm_error(err);
      return uint32_t(0);
    }
    if (avail < 0) return pcm_error(int(avail));
    if (avail == 0) return uint32_t(0);
    // The first frame to read is `delay` frames old.
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm.get(), &delay) < 0 || delay < avail) delay = avail;
    const int64_t first_ns = monotonic_ns() - int64_t(uint64_t(delay) * 1'000'000'000 / rate);
    const snd_pcm_sframes_t n =
        snd_pcm_readi(pcm.get(), packet.data(), std::min<snd_pcm_uframes_t>(snd_pcm_uframes_t(avail), packet_frames));
    if (n == -EAGAIN || n == 0) return uint32_t(0);
    if (n < 0) {
      gap = true;
      if (const int err = snd_pcm_recover(pcm.get(), int(n), 1); err < 0) return pcm_error(err);
      return uint32_t(0);
    }
    held = uint32_t(n);
    held_flags = gap ? kBufferFlagDataDiscontinuity : 0;
    held_at_hns = uint64_t(std::max<int64_t>(first_ns, 0) / 100);
    gap = false;
    return held;
  }
};

class AlsaCaptureClient final : public AudioCaptureClient {
 public:
  explicit AlsaCaptureClient(std::shared_ptr<AlsaCapture> c) : c_(std::move(c)) {}
  AudioResult<uint32_t> get_next_packet_size() override { return c_->next(); }
  AudioResult<CapturePacket> get_buffer() override {
    if (c_->held == 0) return AudioError{kAudioFail, "no packet waits"};
    return CapturePacket{c_->packet.data(), c_->held, c_->held_flags, c_->held_at_hns};
  }
  AudioStatus release_buffer(uint32_t) override {
    c_->held = 0;
    return AudioDone{};
  }

 private:
  std::shared_ptr<AlsaCapture> c_;
};

// ---- The client ----

// What the shared PCM negotiates when asked for float near 48 kHz, stereo
// and 10 ms periods, and the shortest hardware period.
struct SharedProbe {
  WaveFormatEx mix;
  DevicePeriods periods;
};

class AlsaClient final : public AudioClient {
 public:
  AlsaClient(std::shared_ptr<const AlsaOptions> options, EndpointInfo endpoint)
      : options_(std::move(options)), endpoint_(std::move(endpoint)) {}

  AudioResult<WaveFormatEx> get_mix_format() override {
    auto probe = shared_probe();
    if (!probe) return probe.error();
    return probe->mix;
  }
  AudioResult<DevicePeriods> get_device_period() override {
    auto probe = shared_probe();
    if (!probe) return probe.error();
    return probe->periods;
  }
  bool has_client3() override { return false; }
  AudioResult<EnginePeriods> get_shared_mode_engine_period(const WaveFormatEx&) override {
    return AudioError{kAudioNoInterface, {}};
  }

  uint32_t is_format_supported(ShareMode mode, const WaveFormatEx& format) override {
    if (mode == ShareMode::shared) {
      auto probe = shared_probe();
      if (!probe) return probe.error().code;
      return same_stream_format(format, probe->mix) ? kAudioOk : kAudioUnsupportedFormat;
    }
    if (endpoint_.kind != EndpointKind::hardware) return kAudioUnsupportedFormat;
    const snd_pcm_format_t f = alsa_format(format);
    if (f == SND_PCM_FORMAT_UNKNOWN) return kAudioUnsupportedFormat;
    if (!hw_space_) {
      Quiet quiet;
      if (const int err = open_hw_space(); err < 0) return pcm_error(err).code;
    }
    snd_pcm_hw_params_t* space = nullptr;
    snd_pcm_hw_params_alloca(&space);
    snd_pcm_hw_params_copy(space, hw_space_.get());
    snd_pcm_t* pcm = hw_pcm_.get();
    const bool ok = snd_pcm_hw_params_test_access(pcm, space, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
                    snd_pcm_hw_params_test_format(pcm, space, f) == 0 &&
                    snd_pcm_hw_params_test_channels(pcm, space, format.channels) == 0 &&
                    snd_pcm_hw_params_test_rate(pcm, space, format.samples_per_sec, 0) == 0;
    return ok ? kAudioOk : kAudioUnsupportedFormat;
  }

  AudioStatus initialize(ShareMode mode, uint32_t flags, int64_t buffer_hns, int64_t,
                         const WaveFormatEx& format) override {
    if (stream_ || capture_) return AudioError{kAudioFail, "already initialised"};
    if (flags & kStreamFlagLoopback) return initialize_loopback(mode, buffer_hns, format);
    const bool exclusive = mode == ShareMode::exclusive;
    if (exclusive && endpoint_.kind != EndpointKind::hardware) return format_refused();
    const snd_pcm_format_t f = alsa_format(format);
    if (f == SND_PCM_FORMAT_UNKNOWN) return format_refused();
    const uint32_t rate = format.samples_per_sec;
    uint32_t period = 0, buffer = 0;
    std::string name;
    if (exclusive) {
      hw_pcm_.reset();  // a probe's handle would keep the device busy
      hw_space_.reset();
      name = hw_name(endpoint_);
      period = std::max<uint32_t>(frames_of(buffer_hns, rate), 16);
      buffer = 2 * period;
    } else {
      auto probe = shared_probe();
      if (!probe) return probe.error();
      if (!same_stream_format(format, probe->mix)) return format_refused();
      name = shared_name_;
      period = std::max<uint32_t>(frames_of(probe->periods.default_hns, rate), 16);
      buffer = std::max(frames_of(buffer_hns, rate), 2 * period);
    }

    auto s = std::make_shared<AlsaStream>();
    s->options = options_;
    s->exclusive = exclusive;
    if (const int err = open_endpoint_pcm(name, s->pcm); err < 0) return pcm_error(err);
    snd_pcm_t* pcm = s->pcm.get();
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    if (!set_stream_format(pcm, hw, f, format.channels, rate, exclusive)) return format_refused();
    snd_pcm_uframes_t period_frames = period;
    snd_pcm_uframes_t buffer_frames = buffer;
    (void)snd_pcm_hw_params_set_period_size_near(pcm, hw, &period_frames, nullptr);
    (void)snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer_frames);
    if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) return pcm_error(err);
    snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames);

    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0) return pcm_error(count < 0 ? count : -EINVAL);
    s->fds.resize(size_t(count));
    if (const int got = snd_pcm_poll_descriptors(pcm, s->fds.data(), unsigned(count)); got < 0) return pcm_error(got);
    if (const int err = snd_pcm_status_malloc(&s->status); err < 0) return pcm_error(err);
    s->paced = paced_type(pcm);
    s->kernel_woken = woken_by_kernel(pcm);

    // The stream wakes once a period of its fill has played (half the fill
    // when that is one period), not whenever ALSA's larger buffer has a
    // period free: that would be at once, all the time. A sound server's
    // room is the fill's own.
    s->fill_frames = std::clamp<snd_pcm_uframes_t>(frames_of(buffer_hns, rate), 1, buffer_frames);
    const snd_pcm_uframes_t step =
        std::min<snd_pcm_uframes_t>(period_frames, std::max<snd_pcm_uframes_t>(s->fill_frames / 2, 1));
    s->wake_room = exclusive ? period_frames : s->kernel_woken ? buffer_frames - s->fill_frames + step : step;

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_sw_params_get_boundary(sw, &boundary);
    (void)snd_pcm_sw_params_set_avail_min(pcm, sw, s->wake_room);
    (void)snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);  // started by hand, after the prefill
    (void)snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_frames);
    (void)snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
    (void)snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if (const int err = snd_pcm_sw_params(pcm, sw); err < 0) return pcm_error(err);

    s->rate = rate;
    s->block_align = format.block_align;
    s->buffer_frames = buffer_frames;
    s->period_frames = period_frames;
    s->period_ns = int64_t(uint64_t(period_frames) * 1'000'000'000 / std::max<uint32_t>(rate, 1));
    s->staging.assign(size_t(buffer_frames) * format.block_align, 0);
    stream_ = std::move(s);
    return AudioDone{};
  }
  AudioStatus initialize_shared_audio_stream(uint32_t, uint32_t, const WaveFormatEx&) override {
    return AudioError{kAudioNoInterface, {}};
  }

  // Exclusive mode fills one period per wake, as an event-driven device
  // buffer of one period would take it.
  AudioResult<uint32_t> get_buffer_size() override {
    if (!stream_) return AudioError{kAudioFail, "the stream is not initialised"};
    return uint32_t(stream_->exclusive ? stream_->period_frames : stream_->buffer_frames);
  }
  AudioResult<int64_t> get_stream_latency() override {
    if (!stream_) return AudioError{kAudioFail, {}};
    return hns_of(stream_->buffer_frames, stream_->rate);
  }
  AudioResult<uint32_t> get_current_padding() override {
    if (!stream_) return AudioError{kAudioFail, {}};
    return stream_->padding();
  }
  AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
    if (!stream_ || !event) return AudioError{kAudioFail, {}};
    event->bind(std::make_shared<AlsaWaiter>(stream_));
    return AudioDone{};
  }
  AudioResult<std::shared_ptr<AudioRenderClient>> get_render_client() override {
    if (!stream_) return AudioError{kAudioFail, {}};
    return std::shared_ptr<AudioRenderClient>(std::make_shared<AlsaRenderClient>(stream_));
  }
  AudioResult<std::shared_ptr<AudioClock>> get_clock() override {
    if (!stream_) return AudioError{kAudioNoInterface, {}};
    return std::shared_ptr<AudioClock>(std::make_shared<AlsaClock>(stream_));
  }
  AudioResult<std::shared_ptr<AudioCaptureClient>> get_capture_client() override {
    if (!capture_) return AudioError{kAudioNoInterface, {}};
    return std::shared_ptr<AudioCaptureClient>(std::make_shared<AlsaCaptureClient>(capture_));
  }
  AudioStatus start() override {
    if (capture_) {
      if (capture_started_) return AudioError{kAudioFail, {}};
      if (const int err = snd_pcm_start(capture_->pcm.get()); err < 0) return pcm_error(err);
      capture_started_ = true;
      return AudioDone{};
    }
    if (!stream_ || stream_->started) return AudioError{kAudioFail, {}};
    if (stream_->paced) {
      stream_->anchor_ns = monotonic_ns();
      stream_->anchor_frames = stream_->consumed = 0;
      stream_->next_wake_ns = stream_->anchor_ns + stream_->period_ns;
    }
    if (snd_pcm_state(stream_->pcm.get()) == SND_PCM_STATE_PREPARED) {
      if (const int err = snd_pcm_start(stream_->pcm.get()); err < 0) return pcm_error(err);
    }
    stream_->started = true;
    return AudioDone{};
  }
  AudioStatus stop() override {
    if (capture_) {
      if (capture_started_) (void)snd_pcm_drop(capture_->pcm.get());
      capture_started_ = false;
      return AudioDone{};
    }
    if (!stream_ || !stream_->started) return AudioDone{};
    stream_->started = false;
    (void)snd_pcm_drop(stream_->pcm.get());
    return AudioDone{};
  }

 private:
  // Only a sound server records what an output plays: its monitor of the
  // default sink, which is what ALSA's default plays to when a server
  // stands behind it. The cards' own devices have nothing in front of them
  // that could.
  AudioStatus initialize_loopback(ShareMode mode, int64_t buffer_hns, const WaveFormatEx& format) {
    if (mode == ShareMode::exclusive || endpoint_.kind != EndpointKind::system_default)
      return AudioError{kAudioFail,
                        "only the system default output can be recorded back, from its sound server's monitor"};
    auto probe = shared_probe();
    if (!probe) return probe.error();
    if (!served_)
      return AudioError{kAudioFail, "the system default output plays through no sound server with a monitor"};
    const snd_pcm_format_t f = alsa_format(format);
    if (f == SND_PCM_FORMAT_UNKNOWN) return format_refused();

    auto c = std::make_shared<AlsaCapture>();
    snd_pcm_t* raw = nullptr;
    {
      Quiet quiet;  // the reason is in the answer
      if (const int err = snd_pcm_open(&raw, kMonitorPcm, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0) {
        AudioError e = pcm_error(err);
        e.description = std::string("the sound server's monitor doesn't open: ") + snd_strerror(err);
        return e;
      }
    }
    c->pcm.reset(raw);
    snd_pcm_t* pcm = raw;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    if (!set_stream_format(pcm, hw, f, format.channels, format.samples_per_sec, false)) return format_refused();
    unsigned period_us = kCapturePeriodUs;
    (void)snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr);
    snd_pcm_uframes_t buffer_frames = std::max<snd_pcm_uframes_t>(frames_of(buffer_hns, format.samples_per_sec), 1);
    (void)snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer_frames);
    if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) return pcm_error(err);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_sw_params_get_boundary(sw, &boundary);
    (void)snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);  // started by hand
    (void)snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_frames);
    if (const int err = snd_pcm_sw_params(pcm, sw); err < 0) return pcm_error(err);

    c->rate = format.samples_per_sec;
    c->packet_frames = std::max<snd_pcm_uframes_t>(format.samples_per_sec * kCapturePacketMs / 1000, 1);
    c->packet.assign(size_t(c->packet_frames) * format.block_align, 0);
    capture_ = std::move(c);
    return AudioDone{};
  }

  int open_endpoint_pcm(const std::string& name, PcmHandle& out) {
    const int err = open_pcm(name, out);
    if (err < 0 && endpoint_.watch) endpoint_.watch->recheck();
    return err;
  }

  int open_hw_space() {
    PcmHandle pcm;
    if (const int err = open_pcm(hw_name(endpoint_), pcm); err < 0) return err;
    snd_pcm_hw_params_t* space = nullptr;
    if (const int err = snd_pcm_hw_params_malloc(&space); err < 0) return err;
    HwParams owned(space);
    if (const int err = snd_pcm_hw_params_any(pcm.get(), space); err < 0) return err;
    (void)snd_pcm_hw_params_set_rate_resample(pcm.get(), space, 0);
    hw_pcm_ = std::move(pcm);
    hw_space_ = std::move(owned);
    return 0;
  }

  // The card's mixing path, else the plug in front of its hardware.
  std::vector<std::string> shared_names() const {
    switch (endpoint_.kind) {
      case EndpointKind::hardware: {
        std::vector<std::string> names;
        if (endpoint_.device == 0) names.push_back("default:CARD=" + endpoint_.card_id);
        names.push_back("plughw:CARD=" + endpoint_.card_id + ",DEV=" + std::to_string(endpoint_.device));
        return names;
      }
      case EndpointKind::system_default:
      case EndpointKind::named: return {endpoint_.pcm};
    }
    return {};
  }

  AudioResult<SharedProbe> shared_probe() {
    if (probe_) return *probe_;
    if (probe_error_) return *probe_error_;
    PcmHandle pcm;
    int err = -ENOENT;
    const auto names = shared_names();
    for (size_t i = 0; i < names.size(); ++i) {
      std::optional<Quiet> quiet;
      if (i + 1 < names.size()) quiet.emplace();  // only the last one's failure is news
      if ((err = open_endpoint_pcm(names[i], pcm)) == 0) {
        shared_name_ = names[i];
        break;
      }
    }
    if (err < 0) {
      probe_error_ = pcm_error(err);
      return *probe_error_;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm.get(), hw);
    if (snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_FLOAT_LE) < 0) {
      probe_error_ = AudioError{kAudioUnsupportedFormat, "unsupported mix format"};
      return *probe_error_;
    }
    unsigned channels = 2;
    unsigned rate = kProbeRate;
    (void)snd_pcm_hw_params_set_channels_near(pcm.get(), hw, &channels);
    (void)snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, nullptr);
    served_ = !woken_by_kernel(pcm.get());
    const uint32_t asked_us = served_ ? kServerPeriodUs : kDefaultPeriodUs;
    unsigned period_us = asked_us;
    (void)snd_pcm_hw_params_set_period_time_near(pcm.get(), hw, &period_us, nullptr);
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    if (period == 0) period = rate * asked_us / 1'000'000;

    SharedProbe p;
    p.mix = float_format(rate, uint16_t(channels));
    p.periods.default_hns = hns_of(period, rate);
    p.periods.minimum_hns = p.periods.default_hns;
    pcm.reset();
    if (endpoint_.kind == EndpointKind::hardware && (hw_space_ || open_hw_space() == 0)) {
      unsigned min_us = 0;
      if (snd_pcm_hw_params_get_period_time_min(hw_space_.get(), &min_us, nullptr) == 0 && min_us > 0)
        p.periods.minimum_hns = int64_t(min_us) * 10;
    }
    probe_ = p;
    return p;
  }

  std::shared_ptr<const AlsaOptions> options_;
  EndpointInfo endpoint_;
  std::optional<SharedProbe> probe_;
  std::optional<AudioError> probe_error_;
  std::string shared_name_;
  bool served_ = false;  // a user-space sound server answers the shared PCM
  PcmHandle hw_pcm_;  // held while the exclusive questions are asked
  HwParams hw_space_;
  std::shared_ptr<AlsaStream> stream_;
  std::shared_ptr<AlsaCapture> capture_;
  bool capture_started_ = false;
};

class AlsaEndpoint final : public AudioEndpoint {
 public:
  AlsaEndpoint(std::shared_ptr<const AlsaOptions> options, EndpointInfo info)
      : options_(std::move(options)), info_(std::move(info)) {}
  AudioResult<std::u16string> get_id() override { return utf8_to_utf16(info_.id); }
  AudioResult<std::string> friendly_name() override { return info_.name; }
  AudioResult<std::unique_ptr<AudioClient>> activate() override {
    return std::unique_ptr<AudioClient>(std::make_unique<AlsaClient>(options_, info_));
  }

 private:
  std::shared_ptr<const AlsaOptions> options_;
  EndpointInfo info_;
};

class AlsaCollection final : public EndpointCollection {
 public:
  AlsaCollection(std::shared_ptr<const AlsaOptions> options, std::vector<EndpointInfo> endpoints)
      : options_(std::move(options)), endpoints_(std::move(endpoints)) {}
  AudioResult<uint32_t> count() override { return uint32_t(endpoints_.size()); }
  AudioResult<std::shared_ptr<AudioEndpoint>> item(uint32_t index) override {
    if (index >= endpoints_.size()) return AudioError{kAudioNotFound, {}};
    return std::shared_ptr<AudioEndpoint>(std::make_shared<AlsaEndpoint>(options_, endpoints_[index]));
  }

 private:
  std::shared_ptr<const AlsaOptions> options_;
  std::vector<EndpointInfo> endpoints_;
};

class AlsaEnumerator final : public DeviceEnumerator {
 public:
  AlsaEnumerator(std::shared_ptr<const AlsaOptions> options, std::shared_ptr<DefaultWatch> watch)
      : options_(std::move(options)), watch_(std::move(watch)) {}
  AudioResult<std::unique_ptr<EndpointCollection>> enum_active_render_endpoints() override {
    return std::unique_ptr<EndpointCollection>(
        std::make_unique<AlsaCollection>(options_, list_endpoints(*options_, watch_)));
  }
  AudioResult<std::shared_ptr<AudioEndpoint>> default_render_endpoint() override {
    auto e = default_endpoint(*options_, watch_);
    if (!e) return AudioError{kAudioNotFound, {}};
    return endpoint(std::move(*e));
  }
  AudioResult<std::shared_ptr<AudioEndpoint>> get_device(const std::u16string& id16) override {
    const std::string id = utf16_to_utf8(id16);
    if (!id.starts_with(kAlsaIdPrefix) || id.size() == std::string_view(kAlsaIdPrefix).size())
      return AudioError{kAudioNotFound, {}};
    const std::string name = id.substr(std::string_view(kAlsaIdPrefix).size());
    if (id == kDefaultEndpointId) return endpoint(default_info(*options_, watch_));
    if (auto hw = parse_hw_name(name)) {
      for (auto& e : card_endpoints())
        if (e.card_id == hw->first && e.device == hw->second) return endpoint(std::move(e));
      return AudioError{kAudioNotFound, {}};  // the card is not there
    }
    for (auto& e : named_endpoints(*options_))
      if (e.id == id) return endpoint(std::move(e));
    return AudioError{kAudioNotFound, {}};
  }

 private:
  AudioResult<std::shared_ptr<AudioEndpoint>> endpoint(EndpointInfo e) {
    return std::shared_ptr<AudioEndpoint>(std::make_shared<AlsaEndpoint>(options_, std::move(e)));
  }
  std::shared_ptr<const AlsaOptions> options_;
  std::shared_ptr<DefaultWatch> watch_;
};

class AlsaAudio final : public AudioBackend {
 public:
  explicit AlsaAudio(AlsaOptions options)
      : options_(std::make_shared<const AlsaOptions>(std::move(options))),
        watch_(std::make_shared<DefaultWatch>(options_->watched_dirs ? *options_->watched_dirs
                                                                     : system_watched_dirs())) {
    install_message_handler();
  }
  uint32_t initialize_thread() override { return kAudioOk; }
  void uninitialize_thread() override {}
  AudioResult<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() override {
    return std::unique_ptr<DeviceEnumerator>(std::make_unique<AlsaEnumerator>(options_, watch_));
  }
  // Linux has no ASIO drivers: the registry stays empty.
  Registry& registry() override { return registry_; }
  AudioResult<std::unique_ptr<AsioDriver>> create_asio_driver(const std::string&) override {
    return AudioError{0x80040154, "Class not registered"};
  }

 private:
  std::shared_ptr<const AlsaOptions> options_;
  std::shared_ptr<DefaultWatch> watch_;
  Registry registry_;
};

}  // namespace

std::shared_ptr<AudioBackend> make_alsa_audio(AlsaOptions options) {
  return std::make_shared<AlsaAudio>(std::move(options));
}

}  // namespace vt::os
