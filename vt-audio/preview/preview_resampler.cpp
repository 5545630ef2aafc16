/*
 * Turns queued stereo frames into interleaved output at the output rate. `append` fills two
 * parallel queues and counts the input; `resample_preview` drains them through `step`, which feeds
 * the sinc stage and passes its output through a skip count and a delivery limit. With a sinc
 * stage, `flush` belongs at the end of the input: it pads a partial chunk with silence, so frames
 * appended later would follow a gap.
 */
#include "vt-audio/preview/preview_resampler.h"

#include <cmath>
#include <limits>

namespace vt::audio {

PreviewResampler::PreviewResampler(uint32_t file_rate, uint32_t output_rate) {
  if (file_rate != output_rate && file_rate > 0 && output_rate > 0) {
    ratio = static_cast<double>(output_rate) / static_cast<double>(file_rate);
    auto made = SincResampler::create(ratio);
    if (made) {
      sinc.emplace(std::move(*made));
      to_skip = sinc->output_delay();
    } else {
      ratio = 1.0;
    }
  }
}

void PreviewResampler::append(float l, float r) {
  left.push_back(l);
  right.push_back(r);
  ++input_frames;
}

namespace {

uint64_t saturating_round(double v) {
  // Written as a negated test so that NaN gives 0 too.
  if (!(v > 0.0)) return 0;
  // The literal rounds to 2^64 as a double; casting that or more to uint64_t would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::round(v));
}

// One sinc step over `frames` queued frames (0 .. chunk); false on error.
// Appends the kept output, never past `limit` delivered frames.
bool step(PreviewResampler& r, size_t frames, uint64_t limit, std::vector<float>& result, size_t& produced) {
  std::vector<float> l(r.left.begin(), r.left.begin() + static_cast<std::ptrdiff_t>(frames));
  std::vector<float> rr(r.right.begin(), r.right.begin() + static_cast<std::ptrdiff_t>(frames));
  r.left.erase(r.left.begin(), r.left.begin() + static_cast<std::ptrdiff_t>(frames));
  r.right.erase(r.right.begin(), r.right.begin() + static_cast<std::ptrdiff_t>(frames));
  const float* in[2] = {l.data(), rr.data()};
  std::vector<std::vector<float>> out(2);
  auto made = r.sinc->process(in, frames, out);
  if (!made) return false;
  // Counted before the skip and the limit, so output that is only skipped delay still shows the
  // flush loop that the stage is alive.
  produced = *made;
  for (size_t i = 0; i < *made; ++i) {
    if (r.to_skip > 0) {
      --r.to_skip;
      continue;
    }
    if (r.delivered >= limit) break;
    result.push_back(out[0][i]);
    result.push_back(out[1][i]);
    ++r.delivered;
  }
  return true;
}

}  // namespace

std::vector<float> resample_preview(PreviewResampler& r, bool flush) {
  std::vector<float> result;
  if (!r.sinc) {
    result.reserve(r.left.size() * 2);
    while (!r.left.empty()) {
      result.push_back(r.left.front());
      result.push_back(r.right.front());
      r.left.pop_front();
      r.right.pop_front();
      ++r.delivered;
    }
    return result;
  }
  const size_t chunk = r.sinc->chunk_frames();
  const uint64_t unlimited = std::numeric_limits<uint64_t>::max();
  // 44100 input frames from 44100 Hz to 48000 Hz give exactly 48000 here, however many the padded
  // chunks make.
  const uint64_t expected = flush ? saturating_round(static_cast<double>(r.input_frames) * r.ratio) : unlimited;
  size_t produced = 0;
  while (r.left.size() >= chunk) {
    if (!step(r, chunk, expected, result, produced)) return result;
  }
  if (!flush) return result;
  if (!r.left.empty() && !step(r, r.left.size(), expected, result, produced)) return result;
  // Silent chunks push out the input the filter still holds back; a chunk that makes nothing ends
  // the loop.
  while (r.delivered < expected) {
    if (!step(r, 0, expected, result, produced)) return result;
    if (produced == 0 && r.left.empty()) break;
  }
  return result;
}

}  // namespace vt::audio
