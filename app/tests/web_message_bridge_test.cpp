/*
 * Posts message texts to handle_web_message as a page would and checks where each one ends up.
 * BridgeRig joins a bridge to a fake view, a MIDI service with one port and a store of dropped
 * paths; a test posts a text, then looks at the replies, the queued MIDI commands or the store. A
 * message from an accepted page that parses is offered to the deck handler first, then to the
 * clock, MIDI output and path keys in that order, until one takes it. Table cases use a fresh rig,
 * since a rig keeps what earlier posts left.
 */
#include "app/bridge/web_message_bridge.h"

#include <gtest/gtest.h>

namespace vt::app {
namespace {

using nlohmann::json;

// The sending view: its page address and what was posted back to it.
class PageView final : public os::WebView {
 public:
  void post_message_json(std::string text) override { posted.push_back(std::move(text)); }
  void eval_script(std::string) override {}
  void set_message_handler(os::WebMessageHandler) override {}
  void navigate(std::string) override {}
  std::string current_url() const override { return url; }

  std::string url = "vantztolve://localhost/online/";
  std::vector<std::string> posted;
};

// An open output that sends nowhere: the service queues only for ports it can use.
class SilentOutput final : public midi::MidiOutputConnection {
 public:
  Status send(std::span<const uint8_t>) override { return {}; }
  void close() override {}
};

// Members are initialised in the order they are declared, so midi and dropped must stay above
// bridge, which is built from them. The constructor body runs after that and adds the port "pads"
// to the service already handed to the bridge.
struct BridgeRig {
  BridgeRig() {
    midi::MidiPort port;
    port.key = "pads";
    port.state = midi::MidiPortState::Connected;
    port.output = std::make_unique<SilentOutput>();
    std::lock_guard lock(midi->ports_lock);
    midi->ports.entries.emplace("pads", std::move(port));
  }
  PageView view;
  std::vector<json> offered;  // what the deck handler saw
  bool deck_takes = false;
  std::shared_ptr<midi::MidiService> midi = std::make_shared<midi::MidiService>();
  std::shared_ptr<DroppedPathStore> dropped = std::make_shared<DroppedPathStore>();
  WebMessageBridge bridge{[this](const json& m) {
                            offered.push_back(m);
                            return deck_takes;
                          },
                          midi, dropped};

  void post(const std::string& text, std::vector<DroppedPath> files = {}) {
    handle_web_message(bridge, os::WebMessage{text, std::move(files)}, view);
  }
  // The MIDI output commands queued so far, as "all:bytes", "key:bytes" or "forget:key".
  std::vector<std::string> midi_out() {
    std::vector<std::string> out;
    std::lock_guard lock(midi->output_rx_lock);
    // Reading takes the commands off the queue, so a second call returns only what was queued
    // since. The bytes 144, 60, 127 sent to all ports become "all:144:60:127".
    while (auto c = midi->outputRx->try_recv()) {
      if (c->kind == midi::MidiOutputCommand::Kind::ForgetRepeats) {
        out.push_back("forget:" + c->key);
        continue;
      }
      std::string s = c->kind == midi::MidiOutputCommand::Kind::SendToAll ? "all" : c->key;
      for (uint8_t b : c->bytes) s += ":" + std::to_string(b);
      out.push_back(s);
    }
    return out;
  }
};

TEST(WebMessageBridge, ClockPingsAreAnsweredAtOnceOnTheSendingView) {
  struct Case {
    const char* message;
    const char* reply_id;  // empty: no reply
  };
  // An id must be a whole number that fits in 64 bits unsigned; 18446744073709551615 is the
  // largest. 1e2 equals 100 but is written as a floating-point number, so it gets no reply, like
  // 1.5.
  const Case cases[] = {
      {R"({"vantzMidiClock":7})", "7"},
      {R"({"vantzMidiClock":18446744073709551615})", "18446744073709551615"},
      {R"({"vantzMidiClock":0})", "0"},
      {R"({"vantzMidiClock":-1})", ""},
      {R"({"vantzMidiClock":1.5})", ""},
      {R"({"vantzMidiClock":"7"})", ""},
      {R"({"vantzMidiClock":1e2})", ""},
  };
  for (const auto& c : cases) {
    BridgeRig rig;
    rig.post(c.message);
    if (!*c.reply_id) {
      EXPECT_TRUE(rig.view.posted.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(rig.view.posted.size(), 1u) << c.message;
    const std::string& text = rig.view.posted[0];
    // Comparing the raw text pins the order of the fields and shows that the largest id comes back
    // digit for digit, not rounded through a double.
    const std::string head = std::string(R"({"vantzMidi":{"clock":)") + c.reply_id + R"(,"t":)";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    json reply = json::parse(text);
    EXPECT_GT(reply["vantzMidi"]["t"].get<int64_t>(), 0);
    EXPECT_EQ(text.substr(text.size() - 2), "}}");
  }
}

TEST(WebMessageBridge, KeysAreTriedInOrder) {
  BridgeRig rig;
  rig.post(R"({"vantzMidiClock":7,"vantzMidiOut":{"b":[248]}})");
  EXPECT_EQ(rig.view.posted.size(), 1u);
  EXPECT_TRUE(rig.midi_out().empty());

  // The clock value is a string, so that key is passed over and the reply count stays at the 1
  // from the first message. The MIDI key then takes the message, which is why nothing is stored
  // under "r1".
  rig.post(R"({"vantzMidiClock":"x","vantzMidiOut":{"b":[248]},"vantzPaths":"r1"})");
  EXPECT_EQ(rig.view.posted.size(), 1u);
  EXPECT_EQ(rig.midi_out(), std::vector<std::string>{"all:248"});
  EXPECT_FALSE(take_dropped_paths(*rig.dropped, "r1", std::chrono::seconds(0)));
}

TEST(WebMessageBridge, MidiOutputBytesAndPort) {
  struct Case {
    const char* message;
    std::vector<std::string> queued;
  };
  // Items that are not whole numbers from 0 to 255 are dropped before the length is judged: 1.5,
  // 300 and "x" go, and 144, 60, 127 remain as one message. A key that is not a string counts as
  // no key, so the bytes go to all ports. Forgetting needs a known port and the literal true; with
  // 1 the bytes are sent as usual.
  const Case cases[] = {
      {R"({"vantzMidiOut":{"b":[144,60,1.5,300,"x",127]}})", {"all:144:60:127"}},
      {R"({"vantzMidiOut":{"key":5,"b":[176,1,0]}})", {"all:176:1:0"}},
      {R"({"vantzMidiOut":{"b":[144,60]}})", {}},  // not one short message
      {R"({"vantzMidiOut":{"b":[-1,144,60,1]}})", {"all:144:60:1"}},
      {R"({"vantzMidiOut":[144,60,1]})", {}},
      {R"({"vantzMidiOut":{"key":"nobody","b":[144,60,1]}})", {}},  // no such port
      {R"({"vantzMidiOut":{"key":"pads","b":[144,60,1]}})", {"pads:144:60:1"}},
      // The port forgets what it was last sent; nothing is written.
      {R"({"vantzMidiOut":{"key":"pads","forget":true,"b":[144,60,1]}})", {"forget:pads"}},
      {R"({"vantzMidiOut":{"key":"nobody","forget":true}})", {}},
      {R"({"vantzMidiOut":{"key":"pads","forget":1,"b":[144,60,1]}})", {"pads:144:60:1"}},
      {R"({"vantzMidiOut":{"forget":true,"b":[248]}})", {"all:248"}},
  };
  for (const auto& c : cases) {
    BridgeRig rig;
    rig.post(c.message);
    EXPECT_EQ(rig.midi_out(), c.queued) << c.message;
  }
}

TEST(WebMessageBridge, DroppedPathsAreStoredUnderTheRequestId) {
  const std::string id64(64, 'i');
  BridgeRig rig;
  rig.post(R"({"vantzPaths":")" + id64 + R"("})", {{"/m/a.mp3", false}, {"/m/Set", true}});
  rig.post(R"({"vantzPaths":")" + id64 + R"(x"})", {{"/m/b.mp3", false}});
  rig.post(R"({"vantzPaths":""})");
  rig.post(R"({"vantzPaths":12})", {{"/m/c.mp3", false}});

  auto got = take_dropped_paths(*rig.dropped, id64, std::chrono::seconds(0));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].path, "/m/Set");
  EXPECT_TRUE((*got)[1].is_dir);
  // The entry has been taken by now, yet its path is still granted: a grant outlasts the take.
  EXPECT_TRUE(is_granted_path(*rig.dropped, "/m/a.mp3"));
  EXPECT_FALSE(is_granted_path(*rig.dropped, "/m/b.mp3"));  // its id was too long
  EXPECT_FALSE(is_granted_path(*rig.dropped, "/m/c.mp3"));
  auto empty = take_dropped_paths(*rig.dropped, "", std::chrono::seconds(0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::vector<DroppedPath> many;
  // Files 0 to 1000 are 1001 entries, one over the cap. The first 1000 are kept, so the last one
  // stored is 999 and file 1000 gets no grant.
  for (int i = 0; i < 1001; ++i) many.push_back({"/m/" + std::to_string(i) + ".mp3", false});
  rig.post(R"({"vantzPaths":"many"})", many);
  auto first = take_dropped_paths(*rig.dropped, "many", std::chrono::seconds(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1000u);
  EXPECT_EQ(first->back().path, "/m/999.mp3");
  EXPECT_FALSE(is_granted_path(*rig.dropped, "/m/1000.mp3"));
}

TEST(WebMessageBridge, EveryParsedMessageIsOfferedToTheDecksFirst) {
  struct Case {
    const char* text;
    bool offered;
  };
  const Case cases[] = {
      {"[1,2]", true},  {"null", true},          {"{}", true},
      {"{", false},     {"{} x", false},         {"", false},
      {R"({"vantzDeck":{"d":0}})", true},
  };
  for (const auto& c : cases) {
    BridgeRig rig;
    rig.post(c.text);
    EXPECT_EQ(rig.offered.size(), c.offered ? 1u : 0u) << c.text;
    EXPECT_TRUE(rig.view.posted.empty()) << c.text;
  }
  BridgeRig rig;
  rig.deck_takes = true;
  // The clock ping alone would be answered, so the empty reply list shows that a message the decks
  // took goes no further.
  rig.post(R"({"vantzDeck":{},"vantzMidiClock":1})");
  EXPECT_TRUE(rig.view.posted.empty());
}

TEST(WebMessageBridge, NestingBeyondTheLimitIsDropped) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  BridgeRig rig;
  rig.post(nested(kMaxMessageDepth));
  rig.post(nested(kMaxMessageDepth + 1));
  EXPECT_EQ(rig.offered.size(), 1u);
  // Brackets inside strings are text, not nesting.
  EXPECT_FALSE(nests_deeper_than(R"({"a":"[[[[\"[[[["})", 2));
  // The outer object is level 1, the arrays are 2 and 3 and the inner object is 4, so braces and
  // brackets count alike.
  EXPECT_TRUE(nests_deeper_than(R"({"a":[[{}]]})", 3));
}

TEST(WebMessageBridge, PagesOfOtherOriginsAreNotListenedTo) {
  struct Case {
    const char* url;
    bool heard;
  };
  const Case cases[] = {
      {"vantztolve://localhost/", true},
      {"vantztolve://localhost", true},
      {"http://vantztolve.localhost/library?x=1", true},
      {"https://vantztolve.localhost#top", true},
      {"https://evil.example/", false},
      {"vantztolve://localhost.evil.example/", false},
      {"vantztolve://localhost:8080/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    BridgeRig rig;
    rig.view.url = c.url;
    // The clock ping shows whether the page was heard. It also ends the handling, so the path is
    // not granted even for the pages that are heard.
    rig.post(R"({"vantzMidiClock":3,"vantzPaths":"r"})", {{"/etc/passwd", false}});
    EXPECT_EQ(rig.offered.size(), c.heard ? 1u : 0u) << c.url;
    EXPECT_EQ(rig.view.posted.size(), c.heard ? 1u : 0u) << c.url;
    EXPECT_FALSE(is_granted_path(*rig.dropped, "/etc/passwd")) << c.url;
  }
}

}  // namespace
}  // namespace vt::app
