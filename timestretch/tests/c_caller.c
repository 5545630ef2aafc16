/* A C caller of the interface: proves that the header and the library are
 * usable from C. */
#include <math.h>
#include <stdlib.h>

#include "timestretch/timestretch.h"

/* Returns 0 when every call behaved, else the number of the failed check. */
int timestretch_c_caller(void) {
  enum { kFrames = 128, kChannels = 2 };
  float in[kFrames * kChannels];
  float out[kFrames * kChannels];
  TimeStretcher* s = stretch_create(kChannels, 48000.0f, 0, 1);
  int i, round;
  if (s == NULL) return 1;
  if (stretch_input_latency(s) != 2880) return 2;
  if (stretch_output_latency(s) != 4320) return 3;
  for (i = 0; i < kFrames; ++i) {
    in[2 * i] = (float)sin(i * 0.05);
    in[2 * i + 1] = (float)cos(i * 0.05);
  }
  for (round = 0; round < 100; ++round) {
    stretch_process(s, in, kFrames, out, kFrames);
    for (i = 0; i < kFrames * kChannels; ++i) {
      if (!isfinite(out[i])) return 4;
    }
  }
  stretch_reset(s);
  stretch_seek(s, in, kFrames, 1.0);
  stretch_process(s, in, 0, out, kFrames);
  stretch_destroy(s);
  stretch_destroy(NULL);
  return 0;
}
