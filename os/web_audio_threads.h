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

// What the web processes WebKit starts later inherit for their audio: the
// JavaScript collector marks on the collecting thread alone
// (JSC_numberOfGCMarkers=1). The worklet's collections run on its real-time
// thread, and with marking helpers they wait for those, which run at normal
// priority and which a busy machine keeps from a processor for tens of
// milliseconds while the decks fall silent. A value set in the environment
// wins. Call it first thing on the main thread, before any other thread.
void prepare_web_audio_environment();

// Starts, once, a thread that looks every second through the web processes
// this process started (and theirs) and raises each audio-path thread still at
// ordinary scheduling: the page makes and remakes its audio contexts, and
// GStreamer its threads, whenever it likes.
void keep_web_audio_threads_raised();

}  // namespace vt::os
