// The WAV parts of a recording: a 44-byte PCM header and 16- or 24-bit
// stereo frames. The header is rewritten every few seconds so a crash leaves
// a valid file; after a failed write the file is cut back to whole frames.
// Files are created new and never overwrite anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "os/disk.h"
#include "vt-audio/recorder/recorder_status.h"

namespace vt::audio {

inline constexpr size_t kWavHeaderBytes = 44;
inline constexpr size_t kWavBufferBytes = 1'048'576;
inline constexpr uint64_t kWavDataCap = 0xFFFFFFDBull;

// A failed file operation: the system's error number (0 for a failure of our
// own) and its display text.
struct IoError {
  int code = 0;
  std::string text;
};
using IoStatus = std::optional<IoError>;  // nothing: success

IoError os_io_error(int code);

// The 44 header bytes for a part.
std::array<uint8_t, kWavHeaderBytes> wav_header(uint32_t rate, bool is_24_bit, uint64_t data_bytes);

inline uint32_t wav_block_align(bool is_24_bit) { return is_24_bit ? 6 : 4; }

// One open part. Owned by one thread at a time; closing it writes out what
// is buffered (errors ignored) and closes the file.
class RecordingWriter {
 public:
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;
  RecordingWriter(RecordingWriter&& other) noexcept;
  RecordingWriter& operator=(RecordingWriter&& other) noexcept;
  ~RecordingWriter();

  // Appends bytes through the 1 MiB buffer; the caller raises data_bytes.
  IoStatus write(std::span<const uint8_t> bytes);
  // fsync.
  IoStatus flush_to_disk();

  uint64_t data_bytes = 0;     // PCM bytes handed to the writer (counted when buffered)
  uint64_t patched_bytes = 0;  // data_bytes at the last successful header patch
  uint32_t rate = 0;
  bool is_24_bit = false;

 private:
  friend std::variant<RecordingWriter, IoError> create_recording_wav(const std::shared_ptr<os::Disk>&,
                                                                     const std::filesystem::path&, uint32_t, bool);
  friend IoStatus patch_wav_header(RecordingWriter& writer);
  friend uint64_t salvage_recording_file(RecordingWriter writer);
  RecordingWriter() = default;
  IoStatus write_all(const uint8_t* data, size_t size, const char* zero_text);
  IoStatus write_out_buffer();
  void close();

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  std::shared_ptr<os::Disk> disk_;
};

// Creates the part (O_EXCL: an existing name fails) with its header in the
// buffer; nothing reaches the disk yet.
std::variant<RecordingWriter, IoError> create_recording_wav(const std::shared_ptr<os::Disk>& disk,
                                                            const std::filesystem::path& path, uint32_t rate,
                                                            bool is_24_bit);

// Writes out the buffer and rewrites the header for data_bytes.
IoStatus patch_wav_header(RecordingWriter& writer);

// After a failure: gives up the buffer, cuts the file to whole frames,
// writes a header telling that length, syncs and closes. Answers the data
// bytes kept; never fails (patched_bytes when the file cannot be mended).
uint64_t salvage_recording_file(RecordingWriter writer);

// The most bytes `unique_recording_name` adds to a name: a part number and
// a repeat number of ten digits each, " (part 4294967295) (4294967295).wav".
inline constexpr size_t kLongestRecordingSuffixBytes = 18 + 13 + 4;
// A file name on Linux's file systems is at most this many bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// The path of a new part that touches no existing WAV, nor the MP3 made
// from one: "N.wav", "N (2).wav", ...; later parts "N (part n).wav".
std::filesystem::path unique_recording_name(const std::filesystem::path& folder, const std::string& name,
                                            bool later_part, uint32_t part);

// The kind and the user's sentence for a failed write.
RecorderError classify_write_error(const IoError& error);

}  // namespace vt::audio
