/* Time stretcher with the pitch kept: every deck owns one for its key lock.
 *
 * Plain C interface over an opaque handle. Buffers are interleaved with the
 * channel count given to stretch_create. No call reports an error; every
 * process call writes exactly the output frames asked for. Only create
 * allocates, no call takes a lock, and all calls on one handle must come from
 * one thread at a time: process, reset, seek and the latency queries are safe
 * on the audio thread. */
#ifndef VT_TIMESTRETCH_TIMESTRETCH_H
#define VT_TIMESTRETCH_TIMESTRETCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimeStretcher TimeStretcher;

/* preset 0: 120 ms blocks every 30 ms (what decks use); preset 1: 100 ms
 * blocks every 40 ms; any other value acts as 0. spreadWork != 0 spreads each
 * block's work evenly over the following interval at the price of one
 * interval of extra output latency. Returns NULL when the channel count is 0
 * or above 64, or the sample rate is not finite, too low for an interval of
 * one frame, or above 4 MHz. */
TimeStretcher* stretch_create(uint32_t channels, float sampleRate, int32_t preset, int32_t spreadWork);

/* NULL is accepted and ignored. */
void stretch_destroy(TimeStretcher* handle);

/* Input frames beyond the frame being heard that must already have been given. */
int32_t stretch_input_latency(const TimeStretcher* handle);

/* Output frames that pass before a given input frame is heard. */
int32_t stretch_output_latency(const TimeStretcher* handle);

/* Consumes inputFrames frames and writes exactly outputFrames frames; their
 * ratio is the playback speed of this call. Non-finite input samples are taken
 * as 0, and finite ones are held within +-1e6 so that the band maths cannot
 * overflow. A negative frame count counts as 0. */
void stretch_process(TimeStretcher* handle, const float* input, int32_t inputFrames, float* output,
                     int32_t outputFrames);

/* Back to a state with no block started, an empty history and no band state. */
void stretch_reset(TimeStretcher* handle);

/* After a reset: primes the history with the frames that precede the new play
 * position (oldest first) and gives the playback rate for the first block. */
void stretch_seek(TimeStretcher* handle, const float* input, int32_t frames, double playbackRate);

#ifdef __cplusplus
}
#endif

#endif
