/*
 * Drives the stems request handler directly, with no window, and checks its answers along with the
 * files it leaves in a temporary folder. The rig owns that folder and an application state built
 * on it; one helper sends a raw request, another also checks the headers a JSON answer must carry.
 * A song passes through in order: its stems are uploaded one by one, a commit turns them into an
 * entry, and lookup and file reads then find it. A clear before the commit makes the commit fail,
 * while a song loaded on a deck survives a clear.
 */
#include <gtest/gtest.h>

#include "app/protocol/route_families.h"
#include "app/protocol/stems_routes.h"
#include "app/state.h"
#include "os/credentials.h"
#include "test_folder.h"

namespace vt::app {
namespace {

using J = nlohmann::json;

// Lowercase matters: the same length of capital 'A' is refused as a sha in the table below.
const std::string kSha(64, 'a');
const std::string kOther(64, 'b');

// The folder is declared before the state, so the rig lets go of the state before the folder is
// removed.
struct StemsRig {
  test::TestFolder dir;
  AppHandle app;

  StemsRig() {
    auto built = AppState::create(dir.path(), std::make_unique<os::MemoryCredentialStore>());
    EXPECT_TRUE(built.ok()) << built.error_text();
    if (built) app.state = std::shared_ptr<AppState>(std::move(*built));
  }

  ProtocolResponse call(const std::string& method, const std::string& target, std::string body = "") {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + target;
    r.body = std::move(body);
    return handle_stems_request(app, std::move(r));
  }
  // Parsing runs with exceptions off, so a body that isn't JSON becomes a discarded value and
  // fails the caller's comparison instead of throwing.
  J json(const std::string& method, const std::string& target, std::string body = "", int status = 200) {
    auto a = call(method, target, std::move(body));
    EXPECT_EQ(a.status, status) << method << " " << target << " " << a.body;
    EXPECT_EQ(*a.headers.first("Content-Type"), "application/json; charset=utf-8") << target;
    EXPECT_EQ(*a.headers.first("Cache-Control"), "no-store") << target;
    return J::parse(a.body, nullptr, false);
  }
  // Sends the parts without committing them. Each body is the prefix plus the stem's own name, so
  // sizes can be worked out: "RIFF" and "bass" make 8 bytes.
  void upload(const std::string& sha, const std::string& prefix) {
    for (auto stem : kStemNames) {
      auto a = json("POST", "/__desktop/stems/part?sha=" + sha + "&stem=" + std::string(stem), prefix + std::string(stem));
      EXPECT_EQ(a, (J{{"ok", true}, {"bytes", prefix.size() + stem.size()}}));
    }
  }
  // Only the sha is filled in, with null for the other two fields; that is enough for the song to
  // count as in use.
  void load_stems_on_deck(size_t deck, const std::string& sha) {
    auto st = app.state->audio.lock();
    audio::DeckSlot slot;
    slot.stems = audio::DeckSlotStems{sha, nullptr, nullptr};
    st->deck_slots[deck] = std::move(slot);
  }
};

J error(const char* text) { return J{{"error", text}}; }

TEST(StemsRoutes, UnknownRoutesAndShaChecks) {
  StemsRig rig;
  const std::string good = "?sha=" + kSha;
  // The rows pin the order of the checks. An unknown endpoint without a sha gets 400, and 404 once
  // the sha is good, so the sha is judged first; cap and clear need no sha, so a wrong method
  // there gives 404 at once. A slash after "lookup" makes it another, unknown endpoint, and stem
  // names are case-sensitive.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    J answer;
  } cases[] = {
      {"POST", "/__desktop/stems", "", 400, error("Not a song's stems.")},
      {"GET", "/__desktop/stems/lookup?sha=" + std::string(64, 'A'), "", 400, error("Not a song's stems.")},
      {"GET", "/__desktop/stems/lookup/" + good, "", 404, error("unknown stems endpoint")},
      {"GET", "/__desktop/stems/lookup/", "", 400, error("Not a song's stems.")},
      {"GET", "/__desktop/stems/cap", "", 404, error("unknown stems endpoint")},
      {"PUT", "/__desktop/stems/lookup" + good, "", 404, error("unknown stems endpoint")},
      {"DELETE", "/__desktop/stems/clear", "", 404, error("unknown stems endpoint")},
      {"GET", "/__desktop/stems/nothing" + good, "", 404, error("unknown stems endpoint")},
      {"GET", "/__desktop/stems/nothing", "", 400, error("Not a song's stems.")},
      {"GET", "/__desktop/stems/file" + good + "&stem=Vocals", "", 400, error("No such stem.")},
      {"POST", "/__desktop/stems/part" + good + "&stem=piano", "RIFF", 400, error("No such stem.")},
      {"POST", "/__desktop/stems/part" + good + "&stem=bass", "", 507, error("That isn't a stem file.")},
      {"GET", "/__desktop/stems/file" + good + "&stem=bass", "", 404, error("This song's stems aren't saved on this PC.")},
      {"POST", "/__desktop/stems/commit" + good, "", 409, error("The stems weren't saved.")},
      {"POST", "/__desktop/stems/cap", "{\"mb\": \"2048\"}", 400, error("Not one of the sizes offered.")},
      {"POST", "/__desktop/stems/cap", "{\"mb\": 2048.5}", 400, error("Not one of the sizes offered.")},
      {"POST", "/__desktop/stems/cap", "{\"mb\": -2048}", 400, error("Not one of the sizes offered.")},
      {"POST", "/__desktop/stems/cap", "not json", 400, error("Not one of the sizes offered.")},
  };
  // The rows share one rig, so anything a refused request stored would still be there for the
  // check after the loop.
  for (const auto& c : cases) EXPECT_EQ(rig.json(c.method, c.target, c.body, c.status), c.answer) << c.target;
  EXPECT_FALSE(std::filesystem::exists(rig.app.state->stems->root() / kSha)) << "nothing was stored";
}

TEST(StemsRoutes, UploadCommitLookupAndFiles) {
  StemsRig rig;
  // The summary needs no sha: a trailing slash or the invalid "x" changes nothing.
  for (const char* target : {"/__desktop/stems", "/__desktop/stems/", "/__desktop/stems?sha=x"}) {
    J summary = rig.json("GET", target);
    EXPECT_EQ(summary["songs"], 0) << target;
    EXPECT_EQ(summary["capMb"], 4096);
    EXPECT_EQ(summary["folder"], (rig.dir.path() / "cache" / "stems").string());
  }
  EXPECT_EQ(rig.json("GET", "/__desktop/stems/lookup?sha=" + kSha), (J{{"cached", false}}));

  rig.upload(kSha, "RIFF");
  // The query's sha wins over the body's.
  J commit = rig.json("POST", "/__desktop/stems/commit?sha=" + kSha,
                      J{{"sha", kOther}, {"job", {{"tempoBpm", 128}}}}.dump());
  ASSERT_EQ(commit["ok"], true) << commit;
  EXPECT_EQ(commit["entry"]["sha256"], kSha);
  EXPECT_EQ(commit["entry"]["job"]["tempoBpm"], 128);
  // 10 bytes are the 4 of "RIFF" plus the 6 of "vocals".
  EXPECT_EQ(commit["entry"]["stems"]["vocals"], (J{{"file", "vocals.wav"}, {"bytes", 10}}));

  J lookup = rig.json("GET", "/__desktop/stems/lookup?sha=" + kSha);
  EXPECT_EQ(lookup["cached"], true);
  EXPECT_EQ(lookup["entry"]["stems"], commit["entry"]["stems"]);

  // Uses the raw call because a stem comes back as plain bytes, which the JSON helper would reject
  // on its content type.
  auto file = rig.call("GET", "/__desktop/stems/file?sha=" + kSha + "&stem=drums");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "RIFFdrums");
  EXPECT_EQ(*file.headers.first("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*file.headers.first("Cache-Control"), "no-store");

  // A sha from the body alone is taken too; the repeated prefix is removed.
  rig.upload(kOther, "OggS");
  J second = rig.json("POST", "/__desktop/stems/__desktop/stems/commit", J{{"sha", kOther}}.dump());
  // The upload names no format, so the extension follows the first bytes: "OggS" gives .ogg where
  // "RIFF" gave .wav.
  EXPECT_EQ(second["entry"]["stems"]["bass"]["file"], "bass.ogg");
  EXPECT_EQ(rig.json("GET", "/__desktop/stems")["songs"], 2);
}

TEST(StemsRoutes, CommitAfterClearIsRefused) {
  StemsRig rig;
  rig.upload(kSha, "RIFF");
  J cleared = rig.json("POST", "/__desktop/stems/clear", "{}");
  EXPECT_EQ(cleared["ok"], true);
  // Uncommitted parts count as freed too: four prefixes of 4 bytes and names of 6, 5, 4 and 5 make
  // 36.
  EXPECT_EQ(cleared["freed"], 4 * 4 + 6 + 5 + 4 + 5);
  EXPECT_EQ(rig.json("POST", "/__desktop/stems/commit?sha=" + kSha, "", 409), error("The stems weren't saved."));
}

TEST(StemsRoutes, CapAndClearKeepSongsOnDecks) {
  StemsRig rig;
  rig.upload(kSha, "RIFF");
  ASSERT_EQ(rig.json("POST", "/__desktop/stems/commit?sha=" + kSha)["ok"], true);
  rig.upload(kOther, "fLaC");
  ASSERT_EQ(rig.json("POST", "/__desktop/stems/commit?sha=" + kOther)["ok"], true);
  rig.load_stems_on_deck(2, kSha);

  J cap = rig.json("POST", "/__desktop/stems/cap", "{\"mb\": 2048}");
  EXPECT_EQ(cap["ok"], true);
  EXPECT_EQ(cap["summary"]["capMb"], 2048);
  // Braces round a single string build a one-element array, not a string.
  EXPECT_EQ(cap["summary"]["inUse"], (J{kSha}));
  // The whole text is compared, so the indentation and the absence of a final newline are part of
  // the check.
  EXPECT_EQ(rig.dir.read("stems.json"), "{\n  \"capMb\": 2048\n}");

  // The other song's four stems and its entry are what the clear frees.
  uint64_t other_bytes = 4 * 4 + 6 + 5 + 4 + 5 +
                         std::filesystem::file_size(rig.app.state->stems->root() / kOther / "stem.json");
  // The entry's size had to be read before this request, which deletes the file along with the
  // other song's stems.
  J cleared = rig.json("POST", "/__desktop/stems/clear", "{}");
  EXPECT_EQ(cleared["freed"], other_bytes);
  EXPECT_EQ(cleared["summary"]["songs"], 1);
  EXPECT_EQ(cleared["summary"]["inUse"], (J{kSha}));
  EXPECT_EQ(rig.json("GET", "/__desktop/stems/lookup?sha=" + kSha)["cached"], true);
  EXPECT_EQ(rig.json("GET", "/__desktop/stems/lookup?sha=" + kOther)["cached"], false);
}

}  // namespace
}  // namespace vt::app
