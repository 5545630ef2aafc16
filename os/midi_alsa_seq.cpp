// The sequencer calls of the ALSA MIDI back end, over libasound: one
// non-blocking duplex client with an input port that devices are routed
// into and an output port routed to each open output. No third program
// can route them (no-export).
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/midi_alsa.h"

namespace vt::os {

// The header spells these bits as plain numbers without including ALSA. A number that drifted from
// the library's would stop the build here instead of quietly listing the wrong ports.
static_assert(kSeqCapRead == SND_SEQ_PORT_CAP_READ && kSeqCapWrite == SND_SEQ_PORT_CAP_WRITE);
static_assert(kSeqCapSubsRead == SND_SEQ_PORT_CAP_SUBS_READ && kSeqCapSubsWrite == SND_SEQ_PORT_CAP_SUBS_WRITE);
static_assert(kSeqCapNoExport == SND_SEQ_PORT_CAP_NO_EXPORT);
static_assert(kSeqTypeSynth == SND_SEQ_PORT_TYPE_SYNTH && kSeqTypeSynthesizer == SND_SEQ_PORT_TYPE_SYNTHESIZER);
static_assert(kSeqTypeSoftware == SND_SEQ_PORT_TYPE_SOFTWARE && kSeqTypeApplication == SND_SEQ_PORT_TYPE_APPLICATION);
static_assert(kSeqSystemClient == SND_SEQ_CLIENT_SYSTEM);

namespace {

// open() must succeed before any other call. The library handle has no lock here: the caller
// serialises everything except wait_input and wake.
class LibasoundSequencer final : public AlsaSequencer {
 public:
  // Members start as null or -1, so an open() that stopped halfway releases just what it had made.
  ~LibasoundSequencer() override {
    if (encoder_) snd_midi_event_free(encoder_);
    if (decoder_) snd_midi_event_free(decoder_);
    if (seq_) snd_seq_close(seq_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Status open() {
    // Non-blocking mode lets read_input report an empty queue with -EAGAIN. The back end reads
    // with its sequencer lock held, so a blocking read would stall opens, writes and listings.
    int err = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (err < 0) {
      seq_ = nullptr;
      return fail("the ALSA sequencer does not open", err);
    }
    snd_seq_set_client_name(seq_, "Vantz Tolve DJ");
    const unsigned type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
    // Capabilities are seen from the other client: a device writes into our input port, so it
    // needs the WRITE bits, and the output port below needs the READ bits.
    in_port_ = snd_seq_create_simple_port(
        seq_, "Controllers in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT, type);
    if (in_port_ < 0) return fail("the MIDI input port cannot be made", in_port_);
    out_port_ = snd_seq_create_simple_port(
        seq_, "Controllers out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_NO_EXPORT, type);
    if (out_port_ < 0) return fail("the MIDI output port cannot be made", out_port_);
    if ((err = snd_midi_event_new(16, &encoder_)) < 0) return fail("no MIDI encoder", err);
    if ((err = snd_midi_event_new(16, &decoder_)) < 0) return fail("no MIDI decoder", err);
    // Every decoded message keeps its status byte.
    snd_midi_event_no_status(decoder_, 1);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return fail("no wake-up descriptor", -errno);
    // The library's descriptors come first and the wake-up descriptor takes the last slot. With a
    // count of 1 the vector has 2 entries, the library fills entry 0 and the eventfd becomes entry
    // 1. The second resize keeps the two adjacent if fewer entries were filled than announced, and
    // max() turns a negative error count into none.
    int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    fds_.resize(size_t(std::max(count, 0)) + 1);
    count = snd_seq_poll_descriptors(seq_, fds_.data(), unsigned(fds_.size() - 1), POLLIN);
    fds_.resize(size_t(std::max(count, 0)) + 1);
    fds_.back() = pollfd{wake_fd_, POLLIN, 0};
    return {};
  }

  int own_client() override { return snd_seq_client_id(seq_); }

  // Both queries step to the next higher number, so each starts from -1 to include number 0, and
  // the port query is rewound for every client. The info blocks are stack memory and need no
  // release; the names point into them and are copied into the result.
  std::vector<SeqPort> ports() override {
    std::vector<SeqPort> out;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
      int number = snd_seq_client_info_get_client(client);
      const char* client_name = snd_seq_client_info_get_name(client);
      int card = snd_seq_client_info_get_card(client);
      snd_seq_port_info_set_client(port, number);
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_, port) >= 0) {
        const char* port_name = snd_seq_port_info_get_name(port);
        out.push_back(SeqPort{{number, snd_seq_port_info_get_port(port)},
                              client_name ? client_name : "",
                              port_name ? port_name : "",
                              snd_seq_port_info_get_capability(port),
                              snd_seq_port_info_get_type(port),
                              card < 0 ? -1 : card});
      }
    }
    return out;
  }

  int subscribe_input(SeqAddress device) override {
    return snd_seq_connect_from(seq_, in_port_, device.client, device.port);
  }
  int unsubscribe_input(SeqAddress device) override {
    return snd_seq_disconnect_from(seq_, in_port_, device.client, device.port);
  }
  int subscribe_output(SeqAddress device) override {
    return snd_seq_connect_to(seq_, out_port_, device.client, device.port);
  }
  int unsubscribe_output(SeqAddress device) override {
    return snd_seq_disconnect_to(seq_, out_port_, device.client, device.port);
  }

  int send(SeqAddress device, std::span<const uint8_t> bytes) override {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    // Drops any partial message or running status left from an earlier call, so these bytes are
    // encoded on their own.
    snd_midi_event_reset_encode(encoder_);
    long used = snd_midi_event_encode(encoder_, bytes.data(), long(bytes.size()), &ev);
    if (used < 0) return int(used);
    // The encoder yields no event until a message is complete: 90 3C 64 makes a note-on, while 90
    // 3C alone ends here.
    if (ev.type == SND_SEQ_EVENT_NONE) return -EINVAL;
    snd_seq_ev_set_source(&ev, out_port_);
    // An explicit destination reaches that port alone; addressing the subscribers would send the
    // message to every open output.
    snd_seq_ev_set_dest(&ev, device.client, device.port);
    snd_seq_ev_set_direct(&ev);
    // Skips the library's output buffer, so no drain has to follow. Success may be a positive byte
    // count, which becomes 0.
    int result = snd_seq_event_output_direct(seq_, &ev);
    return result < 0 ? result : 0;
  }

  void wait_input() override {
    // Events the library has already fetched into its own buffer no longer make the descriptor
    // readable, so poll could sleep on them. The back end's reader thread makes both this call and
    // read_input, so the buffer has one reader.
    if (snd_seq_event_input_pending(seq_, 0) > 0) return;
    while (::poll(fds_.data(), nfds_t(fds_.size()), -1) < 0 && errno == EINTR) {
    }
  }

  int read_input(SeqInput& out) override {
    snd_seq_event_t* ev = nullptr;
    int result = snd_seq_event_input(seq_, &ev);
    // An empty queue is the normal end of a drain, not a failure. Other errors pass through, among
    // them -ENOSPC, after which the back end keeps reading.
    if (result == -EAGAIN) return 0;
    if (result < 0) return result;
    if (!ev) return 0;
    out.source = {ev->source.client, ev->source.port};
    // The event belongs to the library, so its bytes are copied out here. A failed decode gives
    // size 0 but still returns 1, so the caller goes on to the events behind it.
    long size = snd_midi_event_decode(decoder_, out.bytes.data(), long(out.bytes.size()), ev);
    out.size = size > 0 ? size_t(size) : 0;
    return 1;
  }

  // Sticky: once woken, every later wait returns at once.
  void wake() override {
    // An eventfd takes an 8-byte integer. Nothing reads the counter back, so the descriptor stays
    // readable.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  // Takes a negative error code as the library returns it, which is why the eventfd failure passes
  // -errno.
  static Error fail(const char* what, int err) { return Error{std::string(what) + ": " + snd_strerror(err)}; }

  snd_seq_t* seq_ = nullptr;
  int in_port_ = -1;
  int out_port_ = -1;
  snd_midi_event_t* encoder_ = nullptr;
  snd_midi_event_t* decoder_ = nullptr;
  int wake_fd_ = -1;
  std::vector<pollfd> fds_;
};

}  // namespace

std::string alsa_error_text(int negative_errno) { return snd_strerror(negative_errno); }

Result<std::unique_ptr<AlsaSequencer>> open_alsa_sequencer() {
  // Probed first: a machine without a sequencer is common, and the library
  // would report it with a line of its own.
  int probe = ::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // O_RDWR tests both directions, as the duplex client needs them; missing permission ends here
  // too, with its own error text.
  if (probe < 0) return Error{std::string("/dev/snd/seq does not open: ") + std::strerror(errno)};
  ::close(probe);
  auto seq = std::make_unique<LibasoundSequencer>();
  // On failure the unique_ptr destroys the half-opened client.
  if (Status opened = seq->open(); !opened) return opened.error();
  return std::unique_ptr<AlsaSequencer>(std::move(seq));
}

}  // namespace vt::os
