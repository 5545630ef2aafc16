/*
 * Writes one WAV part through a memory buffer, keeps its header in step with the sound and rescues
 * the file after a failed write. A part begins in create_recording_wav, takes write calls, and has
 * patch_wav_header called in between to empty the buffer and restate the length. That length comes
 * from data_bytes, so the caller must raise it for the bytes it hands over. After an error the
 * writer can be moved into salvage_recording_file, which goes by the size of the file instead.
 */
#include "vt-audio/recorder/recorder_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace vt::audio {

IoError os_io_error(int code) {
  return IoError{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

namespace {
void put32(uint8_t* p, uint32_t v) {
  // Shifting gives little-endian bytes on any host, as RIFF needs: 48000 (0xBB80) becomes 80 BB 00
  // 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

std::array<uint8_t, kWavHeaderBytes> wav_header(uint32_t rate, bool is_24_bit, uint64_t data_bytes) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  // The cap leaves room for the 36 added below: 0xFFFFFFDB + 36 is 0xFFFFFFFF, the largest 32-bit
  // size, so neither length field wraps.
  const uint32_t data = static_cast<uint32_t>(std::min(data_bytes, kWavDataCap));
  const uint16_t align = static_cast<uint16_t>(wav_block_align(is_24_bit));
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], data + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);
  put16(&h[22], 2);
  put32(&h[24], rate);
  put32(&h[28], rate * align);
  put16(&h[32], align);
  put16(&h[34], is_24_bit ? 24 : 16);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], data);
  return h;
}

// The source is left with fd_ at -1, so its destructor neither writes nor closes the file that now
// belongs here.
RecordingWriter::RecordingWriter(RecordingWriter&& o) noexcept
    : data_bytes(o.data_bytes),
      patched_bytes(o.patched_bytes),
      rate(o.rate),
      is_24_bit(o.is_24_bit),
      fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      disk_(std::move(o.disk_)) {}

RecordingWriter& RecordingWriter::operator=(RecordingWriter&& o) noexcept {
  if (this != &o) {
    // Must come before the fields are replaced: the old buffer still has to go to the old file
    // through the old disk_.
    close();
    data_bytes = o.data_bytes;
    patched_bytes = o.patched_bytes;
    rate = o.rate;
    is_24_bit = o.is_24_bit;
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    disk_ = std::move(o.disk_);
  }
  return *this;
}

RecordingWriter::~RecordingWriter() { close(); }

void RecordingWriter::close() {
  if (fd_ < 0) return;
  (void)write_out_buffer();
  ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

IoStatus RecordingWriter::write_all(const uint8_t* data, size_t size, const char* zero_text) {
  while (size > 0) {
    int64_t n = disk_->write(fd_, data, size);
    if (n == -EINTR) continue;
    if (n < 0) return os_io_error(static_cast<int>(-n));
    // A write that takes nothing is an error with code 0; going round again could loop forever.
    if (n == 0) return IoError{0, zero_text};
    data += n;
    size -= static_cast<size_t>(n);
  }
  return std::nullopt;
}

// Drops from the buffer exactly what was written, even on failure, so a retry repeats no bytes:
// with 1000 buffered and an error after 600, the last 400 remain.
IoStatus RecordingWriter::write_out_buffer() {
  size_t done = 0;
  IoStatus result;
  while (done < buffer_.size()) {
    int64_t n = disk_->write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n == -EINTR) continue;
    if (n < 0) {
      result = os_io_error(static_cast<int>(-n));
      break;
    }
    if (n == 0) {
      result = IoError{0, "failed to write the buffered data"};
      break;
    }
    done += static_cast<size_t>(n);
  }
  // What was not written stays for the next try.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return result;
}

IoStatus RecordingWriter::write(std::span<const uint8_t> bytes) {
  // Older bytes go out first to keep the order. If that fails, none of the new bytes are taken. A
  // buffer filled to exactly 1 MiB is not written out yet.
  if (buffer_.size() + bytes.size() > kWavBufferBytes) {
    if (auto e = write_out_buffer()) return e;
  }
  // The buffer is empty here: anything in it plus a block this large exceeds the limit above, so
  // writing directly cannot overtake older sound.
  if (bytes.size() >= kWavBufferBytes) return write_all(bytes.data(), bytes.size(), "failed to write whole buffer");
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return std::nullopt;
}

// Syncs only what the file has already received; bytes still in buffer_ are not covered until
// patch_wav_header or a full buffer writes them out.
IoStatus RecordingWriter::flush_to_disk() {
  if (::fsync(fd_) != 0) return os_io_error(errno);
  return std::nullopt;
}

std::variant<RecordingWriter, IoError> create_recording_wav(const std::shared_ptr<os::Disk>& disk,
                                                            const std::filesystem::path& path, uint32_t rate,
                                                            bool is_24_bit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_io_error(errno);
  RecordingWriter w;
  w.fd_ = fd;
  w.disk_ = disk ? disk : os::system_disk();
  w.rate = rate;
  w.is_24_bit = is_24_bit;
  w.buffer_.reserve(kWavBufferBytes);
  // The zero-length header is the first thing in the buffer, so the first write-out puts it at
  // offset 0 and the sound follows at byte 44.
  auto h = wav_header(rate, is_24_bit, 0);
  w.buffer_.assign(h.begin(), h.end());
  return w;
}

IoStatus patch_wav_header(RecordingWriter& w) {
  // The sound goes out before the header, so the header does not announce bytes that are still in
  // memory.
  if (auto e = w.write_out_buffer()) return e;
  if (::lseek(w.fd_, 0, SEEK_SET) < 0) return os_io_error(errno);
  auto h = wav_header(w.rate, w.is_24_bit, w.data_bytes);
  if (auto e = w.write_all(h.data(), h.size(), "failed to write whole buffer")) return e;
  // Back to the end, or the next write-out would land on the sound right after the header.
  if (::lseek(w.fd_, 0, SEEK_END) < 0) return os_io_error(errno);
  // Moves only when every step has succeeded, since salvage falls back on it.
  w.patched_bytes = w.data_bytes;
  return std::nullopt;
}

uint64_t salvage_recording_file(RecordingWriter w) {
  // Emptied so that nothing more is appended; the kept length is then worked out from the file
  // alone.
  w.buffer_.clear();
  const uint64_t fallback = w.patched_bytes;
  auto give_up = [&] {
    ::close(w.fd_);
    w.fd_ = -1;
    return fallback;
  };
  struct stat st {};
  if (::fstat(w.fd_, &st) != 0) return give_up();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t d = size > kWavHeaderBytes ? size - kWavHeaderBytes : 0;
  // Cuts a half-written frame: a 24-bit file of 1051 bytes has 1007 after the header, 1007 % 6 is
  // 5, so 1002 are kept and the file ends at 1046.
  d -= d % wav_block_align(w.is_24_bit);
  if (::lseek(w.fd_, 0, SEEK_SET) < 0) return give_up();
  auto h = wav_header(w.rate, w.is_24_bit, d);
  if (w.write_all(h.data(), h.size(), "failed to write whole buffer")) return give_up();
  if (::ftruncate(w.fd_, static_cast<off_t>(d + kWavHeaderBytes)) != 0) return give_up();
  if (::fsync(w.fd_) != 0) return give_up();
  ::close(w.fd_);
  // Keeps the destructor of w from closing the same descriptor again.
  w.fd_ = -1;
  return d;
}

std::filesystem::path unique_recording_name(const std::filesystem::path& folder, const std::string& name,
                                            bool later_part, uint32_t part) {
  const std::string stem = later_part ? name + " (part " + std::to_string(part) + ")" : name;
  auto taken = [](const std::filesystem::path& wav) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symlink also counts as taken; O_EXCL would refuse it
    // when the part is created.
    if (std::filesystem::symlink_status(wav, ec).type() != std::filesystem::file_type::not_found && !ec) return true;
    auto mp3 = wav;
    mp3.replace_extension("mp3");
    return std::filesystem::symlink_status(mp3, ec).type() != std::filesystem::file_type::not_found && !ec;
  };
  std::filesystem::path candidate = folder / (stem + ".wav");
  // Numbering starts at 2: with "Set.wav" and "Set (2).mp3" present, "Set" gives "Set (3).wav".
  for (uint32_t k = 2; taken(candidate); ++k) candidate = folder / (stem + " (" + std::to_string(k) + ").wav");
  return candidate;
}

RecorderError classify_write_error(const IoError& e) {
  // A used-up quota counts as a full disk. Code 0, from a write that took nothing, reaches the
  // default and shows its own text.
  switch (e.code) {
    case ENOSPC:
    case EDQUOT:
      return {"diskFull", "The disk is full."};
    case EACCES:
    case EPERM:
    case EROFS:
      return {"permission",
              "The system didn't allow writing there (no permission, or the drive is write-protected)."};
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
      return {"driveGone", "The drive isn't there any more (removed or disconnected)."};
    default:
      return {"io", "Writing the recording failed: " + e.text + "."};
  }
}

}  // namespace vt::audio
