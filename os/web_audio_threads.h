// The page's audio plays in WebKit's web process. WebKit makes its worklet
// thread real-time itself where the system lets it (not always), but leaves
// the GStreamer threads that carry each rendered block on to the sound server
// (the web audio source's task and pad threads, and the PulseAudio client's
// loop) at ordinary priority. On a machine with more work than processors those wait
// tens of milliseconds for one, and the server's buffer for the page runs dry:
// the DJ hears the web decks drop out.
//
// This gives those threads real-time scheduling, below the program's own
// audio thread, or else the larger share `raise_thread_share` gives, where the
// system allows either; otherwise they stay as they are.
#pragma once

namespace vt::os {

// Starts, once, a thread that looks every second through the web processes
// this process started (and theirs) and raises each audio-path thread still at
// ordinary scheduling: the page makes and remakes its audio contexts, and
// GStreamer its threads, whenever it likes.
void keep_web_audio_threads_raised();

}  // namespace vt::os
