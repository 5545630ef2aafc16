/*
 * Runs deck and stems loads against a real engine and library and checks the event each load
 * reports and the state it leaves. A load carries a deck and a generation; it looks the song up,
 * opens it, installs it in the deck's slot and hands it to the mixer. Stems attach when their
 * generation matches that of the song in the slot. Most tests call the thread functions directly,
 * so the event is there when the call returns; the others have to wait for threads of their own.
 */
#include "app/bridge/load_threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "test_folder.h"
#include "vt-audio/decks/deck_decode.h"
#include "vt-audio/mixer/mixer.h"
#include "vt-audio/decks/native_decks.h"
#include "vt-audio/tests/wav_fixture.h"

namespace vt::app {
namespace {

using nlohmann::json;

// A second of 440 Hz at 44.1 kHz, stereo float.
void write_sine(const std::filesystem::path& path) {
  std::vector<float> samples(2 * 44100);
  for (size_t i = 0; i < samples.size() / 2; ++i) {
    // Left and right get the same sample, side by side, as the interleaved WAV data needs.
    samples[2 * i] = samples[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440.0 * double(i) / 44100.0);
  }
  write_float_wav(path, 44100, 2, samples);
}

// An engine whose events are kept, and a library with one playable song
// ("d_song"), one whose file is gone ("d_gone") and one that is no audio
// ("d_text").
struct LoadRig {
  test::TestFolder dir;
  audio::AudioEngine engine = audio::create_audio_engine(dir / "audio.json");
  std::shared_ptr<library::Library> library;
  std::mutex mu;
  std::vector<json> events;

  LoadRig() {
    audio::install_event_sink(*engine.event_sink,
                              std::make_shared<const std::function<void(json)>>([this](json e) {
                                // Loads on other threads report through this sink, so the list is
                                // guarded by the same mutex that last_event takes.
                                std::lock_guard lock(mu);
                                events.push_back(std::move(e));
                              }));
    auto opened = library::open_library(dir / "data");
    EXPECT_TRUE(opened) << opened.error_text();
    if (opened) library = *opened;
    std::filesystem::create_directories(dir / "music");
    write_sine(dir / "music/song.wav");
    dir.write("music/notes.wav", "not audio at all");
    auto conn = library->lock();
    const std::string root = (dir / "music").string();
    // One exec runs all four statements. The volume's last mount is the test's music folder, and
    // the tracks give paths relative to it; "gone.wav" gets a row but no file.
    auto done = conn->exec(
        "INSERT INTO volumes (id, volume_key, label, kind, last_mount, mounted) VALUES (1, 'test:1', NULL, 'fixed', '" +
        root + "', 1);" + song("d_song", "song.wav") + song("d_gone", "gone.wav") + song("d_text", "notes.wav"));
    EXPECT_TRUE(done) << done.error_text();
  }
  static std::string song(const std::string& id, const std::string& rel) {
    return "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
           "last_scanned) VALUES ('" + id + "', 1, '" + rel + "', '" + rel + "', 'wav', 1, 1, 1, 1);";
  }
  // Leaves at, keep and open at their defaults; a test that needs them sets them on the returned
  // request.
  DeckLoadRequest request(std::string track, uint64_t deck, uint32_t gen) {
    DeckLoadRequest r;
    r.track_id = std::move(track);
    r.engine = engine;
    r.library = library;
    r.deck = deck;
    r.gen = gen;
    return r;
  }
  // Without a resolver the request gets a path under /stems made from the sha, so a load that gets
  // past the generation check fails at the folder.
  StemsLoadRequest stems(uint64_t deck, uint32_t gen, StemsDirResolver resolver = nullptr) {
    StemsLoadRequest r;
    r.sha = std::string(64, 'a');
    r.engine = engine;
    r.stems_dir = resolver ? std::move(resolver)
                           : [](std::string_view sha) -> Result<std::filesystem::path> {
      return std::filesystem::path("/stems") / std::string(sha);
    };
    r.deck = deck;
    r.gen = gen;
    return r;
  }
  json last_event() {
    std::lock_guard lock(mu);
    // Null until something has been reported, which is what the polling test waits on.
    return events.empty() ? json() : events.back();
  }
  const audio::NativeDecks& decks() {
    // The cast throws if the decks are of another type, and the parked mixer has to be in place: a
    // test that takes it out can't use this.
    return dynamic_cast<const audio::NativeDecks&>(*engine.lock()->parked_mixer->decks);
  }
};

TEST(DeckLoad, ASongIsInstalledAndReported) {
  LoadRig rig;
  auto r = rig.request("d_song", 2, 9);
  r.at = 0.25;
  deck_load_thread(std::move(r));
  json e = rig.last_event();
  EXPECT_EQ(e["type"], "deckLoaded");
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["deck"], 2);
  EXPECT_EQ(e["gen"], 9);
  EXPECT_EQ(e["info"]["deck"], 2);
  EXPECT_EQ(e["info"]["gen"], 9);
  EXPECT_EQ(e["info"]["sampleRate"], 44100);
  EXPECT_TRUE(e["info"]["readyMs"].is_number_unsigned());
  {
    // The lock ends with this block, because rig.decks() below locks the engine again.
    auto state = rig.engine.lock();
    ASSERT_TRUE(state->deck_slots[2]);
    EXPECT_EQ(state->deck_slots[2]->track_id, "d_song");
    EXPECT_EQ(state->deck_slots[2]->gen, 9u);
    EXPECT_EQ(state->load_generations[2], 9u);
  }
  // The parked mixer took the song at once.
  const audio::Deck& deck = rig.decks().deck(2);
  ASSERT_TRUE(deck.track);
  // Slot and mixer share one decoded track; it is not decoded or copied a second time.
  EXPECT_EQ(deck.track, rig.engine.lock()->deck_slots[2]->track);
  EXPECT_EQ(deck.load_gen, 9u);
}

TEST(DeckLoad, AKeepingLoadOfTheSongOnTheDeckLeavesItAsItIs) {
  LoadRig rig;
  deck_load_thread(rig.request("d_song", 0, 9));
  // Holding the track also keeps its address from being reused, so the last comparison can tell a
  // fresh decode from the old one.
  auto held = rig.engine.lock()->deck_slots[0]->track;
  // A page loaded again asks with generations of its own.
  auto keep = rig.request("d_song", 0, 1);
  // The song is already on the deck, so generation 1 succeeds although it is lower than the 9
  // installed there.
  keep.keep = true;
  deck_load_thread(std::move(keep));
  // The reply carries the request's generation in "gen" and the deck's own in "keptGen", so the
  // page can learn that its song still goes by 9.
  EXPECT_EQ(rig.last_event(), (json{{"deck", 0}, {"gen", 1},
                                    {"info", {{"deck", 0}, {"gen", 1}, {"kept", true}, {"keptGen", 9}, {"playing", false}, {"positionSec", 0.0}, {"sampleRate", 44100}}},
                                    {"ok", true}, {"type", "deckLoaded"}}));
  EXPECT_EQ(rig.decks().deck(0).track, held);
  EXPECT_EQ(rig.decks().deck(0).load_gen, 9u);
  // A keeping load does not claim the deck: the generation on record stays 9.
  EXPECT_EQ(rig.engine.lock()->load_generations[0], 9u);
  // Without keeping, the same song loads again as any load does.
  deck_load_thread(rig.request("d_song", 0, 10));
  EXPECT_EQ(rig.decks().deck(0).load_gen, 10u);
  EXPECT_NE(rig.decks().deck(0).track, held);
}

TEST(DeckLoad, FailuresAreReportedWithTheirText) {
  LoadRig rig;
  // The expected text is taken from the decoder itself, so the test holds whatever wording it
  // uses.
  auto unplayable = audio::open_deck_file(rig.dir / "music/notes.wav");
  ASSERT_FALSE(unplayable);
  struct Case {
    const char* track;
    uint64_t deck;
    std::string error;
  };
  // A track without a row, an empty id and a row without a file all read as a missing file. The
  // deck's number matters once the file has been found.
  const Case cases[] = {
      {"d_gone", 0, kSongFileMissing},
      {"d_nobody", 0, kSongFileMissing},
      {"", 0, kSongFileMissing},
      {"d_song", 7, kNoSuchDeck},
      {"d_gone", 7, kSongFileMissing},  // the file is looked up first
      {"d_song", kNoDeck, kNoSuchDeck},
      {"d_text", 1, unplayable.error_text()},
  };
  for (const auto& c : cases) {
    deck_load_thread(rig.request(c.track, c.deck, 3));
    json e = rig.last_event();
    EXPECT_EQ(e, (json{{"deck", c.deck}, {"error", c.error}, {"gen", 3}, {"ok", false}, {"type", "deckLoaded"}}))
        << c.track;
  }
  auto state = rig.engine.lock();
  // No failed load may leave anything in a slot.
  for (const auto& slot : state->deck_slots) EXPECT_FALSE(slot);
}

TEST(DeckLoad, TheLoadStartedLastWinsWhicheverFinishesFirst) {
  LoadRig rig;
  std::promise<void> opening, release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<audio::TrackAudio> slow_track = audio::TrackAudio::make(44100, 16, 16);
  auto slow = rig.request("d_song", 0, 5);
  slow.open = [&](const std::filesystem::path&) -> Result<std::shared_ptr<audio::TrackAudio>> {
    // Tells the test that the load with generation 5 has reached its open step, where it is held
    // until the later load is done.
    opening.set_value();
    released.wait();
    return slow_track;
  };
  std::thread first(deck_load_thread, std::move(slow));
  if (opening.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Destroying a thread that is still joinable ends the program, so the held load is let go and
    // joined before the test fails.
    release.set_value();
    first.join();
    FAIL() << "the first load never opened its file: " << rig.last_event();
  }
  deck_load_thread(rig.request("d_song", 0, 6));
  EXPECT_EQ(rig.last_event()["ok"], true);
  release.set_value();
  first.join();

  json e = rig.last_event();
  EXPECT_EQ(e, (json{{"deck", 0}, {"error", kNewerSongLoaded}, {"gen", 5}, {"ok", false}, {"type", "deckLoaded"}}));
  // The refused load gives up its track by setting detach, and the slot keeps the song of
  // generation 6.
  EXPECT_TRUE(slow_track->detach.load());
  auto state = rig.engine.lock();
  ASSERT_TRUE(state->deck_slots[0]);
  EXPECT_EQ(state->deck_slots[0]->gen, 6u);
  EXPECT_NE(state->deck_slots[0]->track, slow_track);
}

TEST(DeckLoad, AFullCommandRingIsAFailedLoadAndKeepsTheOldSong) {
  LoadRig rig;
  auto old_track = audio::TrackAudio::make(44100, 16, 16);
  std::unique_ptr<audio::Mixer> taken;
  {
    auto state = rig.engine.lock();
    // The mixer is kept alive in a local, but out of the engine's reach.
    taken = std::move(state->parked_mixer);  // nobody drains the ring now
    // Generation 4 is put in place by hand, so the load of 5 below is the newer one and can fail
    // only on the full ring.
    state->deck_slots[1] = audio::DeckSlot{"d_old", 4, old_track, std::nullopt};
    // Pushes harmless pauses until one is refused; from then on the ring has no room for the
    // load's own command.
    while (audio::push_mixer_command(*state->mixer_handle,
                                     audio::MixerCommand::for_deck(audio::deck_cmd::kPause, 1, audio::RatePayload{}))) {
    }
  }
  std::shared_ptr<audio::TrackAudio> refused = audio::TrackAudio::make(44100, 16, 16);
  auto r = rig.request("d_song", 1, 5);
  r.open = [&](const std::filesystem::path&) -> Result<std::shared_ptr<audio::TrackAudio>> { return refused; };
  deck_load_thread(std::move(r));
  EXPECT_EQ(rig.last_event(),
            (json{{"deck", 1}, {"error", kAudioThreadBusy}, {"gen", 5}, {"ok", false}, {"type", "deckLoaded"}}));
  EXPECT_TRUE(refused->detach.load());
  // The old track must not be detached, since its deck still holds it.
  EXPECT_FALSE(old_track->detach.load());
  {
    auto state = rig.engine.lock();
    ASSERT_TRUE(state->deck_slots[1]);
    EXPECT_EQ(state->deck_slots[1]->track_id, "d_old");
    EXPECT_EQ(state->deck_slots[1]->track, old_track);
  }
  // So stems meant for the refused song cannot attach to the old one.
  stems_load_thread(rig.stems(1, 5));
  EXPECT_EQ(rig.last_event()["error"], kNewerSongLoaded);
}

TEST(StemsLoad, FollowsTheGenerationOfTheSongOnTheDeck) {
  LoadRig rig;
  rig.engine.lock()->deck_slots[1] = audio::DeckSlot{"d_song", 5, audio::TrackAudio::make(44100, 16, 16), std::nullopt};
  // The resolver's own error text has to reach the event unchanged.
  auto refuse = [](std::string_view) -> Result<std::filesystem::path> { return Error{"Not a song's stems."}; };
  struct Case {
    StemsLoadRequest request;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({rig.stems(1, 5, refuse), "Not a song's stems."});
  cases.push_back({rig.stems(1, 6), kNewerSongLoaded});
  cases.push_back({rig.stems(0, 5), kNewerSongLoaded});  // an empty deck
  cases.push_back({rig.stems(7, 5), kNoSuchDeck});
  cases.push_back({rig.stems(kNoDeck, 5), kNoSuchDeck});
  for (auto& c : cases) {
    // Copied out first, because the request is moved into the load before the event is compared.
    const uint64_t deck = c.request.deck;
    const uint32_t gen = c.request.gen;
    stems_load_thread(std::move(c.request));
    EXPECT_EQ(rig.last_event(), (json{{"deck", deck}, {"error", c.error}, {"gen", gen}, {"ok", false},
                                      {"sha", std::string(64, 'a')}, {"type", "deckStems"}}));
  }
  // The right generation reaches the stems loader, here refused for a folder
  // that holds no stems; the song's slot stays as it was.
  stems_load_thread(rig.stems(1, 5));
  json e = rig.last_event();
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["type"], "deckStems");
  EXPECT_NE(e["error"], kNewerSongLoaded);
  // The failed stems load leaves the slot without stems.
  EXPECT_FALSE(rig.engine.lock()->deck_slots[1]->stems);
}

TEST(DeckLoad, StartedLoadsRunOnTheirOwnThread) {
  LoadRig rig;
  std::promise<std::thread::id> ran;
  auto r = rig.request("d_song", 3, 1);
  r.open = [&](const std::filesystem::path& path) -> Result<std::shared_ptr<audio::TrackAudio>> {
    // A promise can be set once, so a second opening of the file would throw here.
    ran.set_value(std::this_thread::get_id());
    return audio::open_deck_file(path);
  };
  start_deck_load(std::move(r));
  auto id = ran.get_future();
  ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  // Opening the file comes before the report, so the test polls for the event, for about 5 s at
  // most.
  for (int i = 0; i < 1000 && rig.last_event().is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rig.last_event()["ok"], true);
}

}  // namespace
}  // namespace vt::app
