// Decoded blocks into the deck's store of 16-bit stereo frames. The sample
// formats the native codecs hand out are packed straight from the decoder's
// frame, in loops the compiler vectorises (planar floats, every mp3's, in an
// AVX2 loop of our own where the processor has it); they give exactly what
// converting to float first and rounding each sample gives.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFrame;

namespace vt::audio {

// Packs the first `n` frames of `frame` (left, and right or left again)
// into `out`. False, with nothing written, when the frame's sample format is
// not one packed here: the caller converts it to float first.
bool pack_decoded(const AVFrame* frame, uint32_t* out, size_t n);

// Packs `n` interleaved float frames of `channels` channels into `out`.
void pack_floats(const float* samples, int channels, uint32_t* out, size_t n);

}  // namespace vt::audio
