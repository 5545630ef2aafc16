/*
 * Checks the small pieces the MIDI service is built on: message lengths, decoding to the page's
 * JSON, the clock, device text and the channel. Table-driven cases sit at the edges of the status
 * ranges and of the arithmetic. The channel tests cover both ways a channel ends: receiving stops
 * once the last sender is gone, and sending fails once the receiver is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vt-midi/channel.h"
#include "vt-midi/clock.h"
#include "vt-midi/event.h"
#include "vt-midi/unicode_text.h"

namespace vt::midi {
namespace {

TEST(ShortMessage, LengthByStatusByte) {
  struct Row {
    int status;
    int length;  // 0: not a short message
  };
  // The rows pair the two sides of each change in length. 0x7F is the last byte that is no status
  // at all, and 0xC0 to 0xDF carry one data byte where their neighbours carry two.
  const Row rows[] = {{0x00, 0}, {0x7F, 0}, {0x80, 3}, {0x9F, 3}, {0xB0, 3}, {0xBF, 3}, {0xC0, 2},
                      {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 0}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2},
                      {0xF4, 0}, {0xF5, 0}, {0xF6, 1}, {0xF7, 0}, {0xF8, 1}, {0xF9, 1}, {0xFD, 1},
                      {0xFE, 1}, {0xFF, 1}};
  for (const Row& row : rows) {
    auto length = short_message_length(uint8_t(row.status));
    EXPECT_EQ(length.value_or(0), row.length) << std::hex << row.status;
  }
}

TEST(ShortMessage, WholeMessageCheck) {
  struct Row {
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // The refused rows cover an empty message, a missing data byte, a data byte with its high bit
  // set, a missing status byte and one byte too many.
  const Row rows[] = {
      {{}, false},
      {{0x90, 0x40}, false},
      {{0x90, 0x40, 0x80}, false},
      {{0xF0, 0x01, 0xF7}, false},
      {{0xF4}, false},
      {{0xF5}, false},
      {{0xF7}, false},
      {{0x40, 0x40, 0x40}, false},
      {{0x90, 0x40, 0x7F, 0x00}, false},
      {{0xF8}, true},
      {{0xFE}, true},
      {{0xF2, 0x10, 0x20}, true},
      {{0xF6}, true},
      {{0xC5, 0x7F}, true},
      {{0x90, 0x3C, 0x64}, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_short_message(row.bytes), row.ok) << ::testing::PrintToString(row.bytes);
  }
}

MidiEvent event_of(std::vector<uint8_t> bytes) {
  MidiEvent e;
  // The length keeps the real byte count even when it does not fit the status, so badly sized
  // messages reach the decoder as such.
  e.len = uint8_t(bytes.size());
  for (size_t i = 0; i < bytes.size() && i < 3; ++i) e.data[i] = bytes[i];
  return e;
}

TEST(EventRecord, DecodesEveryKindAndRefusesWhatIsNotOneMessage) {
  struct Row {
    std::vector<uint8_t> bytes;
    const char* normalized;  // compact JSON
  };
  // Pitch bend sends its low seven bits first: 0x00, 0x40 is 64 * 128 = 8192, and 0x7F, 0x7F is
  // 127 * 128 + 127 = 16383. A note-on with velocity 0 must decode as note_off, while velocity 1
  // stays note_on. 0xF8 followed by a second byte gives null because its length is wrong.
  const Row rows[] = {
      {{0x81, 60, 10}, R"({"channel":1,"kind":"note_off","number":60,"velocity":10})"},
      {{0x92, 64, 0}, R"({"channel":2,"kind":"note_off","number":64,"velocity":0})"},
      {{0x9F, 64, 1}, R"({"channel":15,"kind":"note_on","number":64,"velocity":1})"},
      {{0xA0, 5, 6}, R"({"channel":0,"kind":"poly_pressure","number":5,"value":6})"},
      {{0xB4, 7, 100}, R"({"channel":4,"kind":"cc","number":7,"value":100})"},
      {{0xC5, 9}, R"({"channel":5,"kind":"program_change","program":9})"},
      {{0xD1, 33}, R"({"channel":1,"kind":"channel_pressure","value":33})"},
      {{0xE3, 0x00, 0x40}, R"({"channel":3,"kind":"pitch_bend","value":8192})"},
      {{0xE0, 0x7F, 0x7F}, R"({"channel":0,"kind":"pitch_bend","value":16383})"},
      {{0xF8}, R"({"kind":"system","status":248})"},
      {{0xF2, 1, 2}, R"({"kind":"system","status":242})"},
      {{0xF1, 3}, R"({"kind":"system","status":241})"},
      {{0xF0}, "null"},
      {{0x90, 60}, "null"},
      {{0xF8, 0}, "null"},
      {{}, "null"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(normalized_message(event_of(row.bytes)).dump(), row.normalized)
        << ::testing::PrintToString(row.bytes);
  }
}

TEST(EventRecord, NamesThePortAndKeepsTheBytes) {
  MidiEvent known = event_of({0x90, 60, 127});
  known.handle = 1;
  known.tUs = 12;
  known.driverMs = 7;
  MidiEvent unknown = event_of({0xF0});
  unknown.handle = 9;
  nlohmann::json out;
  // Only handle 1 has a name in the map, so the event with handle 9 must come out with an empty
  // port name rather than be dropped.
  midi_event_json(std::vector<MidiEvent>{known, unknown}, {{1, "DJ In"}}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(),
            R"({"data":[144,60,127],"driverMs":7,"normalized":{"channel":0,"kind":"note_on","number":60,)"
            R"("velocity":127},"port":"DJ In","tUs":12})");
  EXPECT_EQ(out[1]["port"], "");
  EXPECT_TRUE(out[1]["driverMs"].is_null());
  EXPECT_TRUE(out[1]["normalized"].is_null());
  EXPECT_EQ(out[1]["data"].dump(), "[240]");
}

TEST(MidiClock, MicrosecondsFromTicksAreExactAndRoundDown) {
  struct Row {
    int64_t counter;
    int64_t frequency;
    int64_t micros;
  };
  // 12,345,678 ticks at 10 MHz are 1,234,567.8 microseconds, rounded down. In the 2^60 row the
  // result fits in 64 bits, but multiplying the counter by a million first would overflow. A zero
  // or negative frequency counts as 1, so 5 ticks become 5 seconds.
  const Row rows[] = {
      {12'345'678, 10'000'000, 1'234'567},
      {1, 3, 333'333},
      {2, 3, 666'666},
      {int64_t(1) << 60, int64_t(1) << 24, 68'719'476'736'000'000},
      {0, 1'000'000'000, 0},
      {5, 0, 5'000'000},
      {5, -7, 5'000'000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(micros_from_ticks(row.counter, row.frequency), row.micros) << row.counter << "/" << row.frequency;
  }
}

TEST(MidiClock, NeverGoesBack) {
  EXPECT_GE(qpc_frequency(), 1);
  int64_t previous = midi_now_us();
  for (int i = 0; i < 10000; ++i) {
    int64_t now = midi_now_us();
    // Equal readings are allowed, since two calls can fall within the same microsecond.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(UnicodeText, CleanTrimLowerTail) {
  // The literal is split because the C of "Control" is a hex digit and would otherwise join the
  // escape before it. The inner no-break space stays; the ideographic space at the end is trimmed.
  EXPECT_EQ(clean_device_text("  DJ\xC2\xA0" "Control\u3000 "), "DJ\xC2\xA0" "Control");
  // The explicit length carries the embedded null into the string; the text after it must be cut
  // off.
  EXPECT_EQ(clean_device_text(std::string("Pad\0junk", 8)), "Pad");
  EXPECT_EQ(clean_device_text("A\xFF" "B"), "A\uFFFD" "B");
  EXPECT_EQ(unicode_lower("MIXER \u00C4\u0130"), "mixer \u00E4i\u0307");
  EXPECT_EQ(last_characters("ABC123", 4), "C123");
  EXPECT_EQ(last_characters("AB", 4), "AB");
  // Each of these characters takes two bytes in UTF-8, so counting bytes would return only two of
  // them.
  EXPECT_EQ(last_characters("\u00E9\u00E8\u00EA\u00EB\u00EF", 4), "\u00E8\u00EA\u00EB\u00EF");
}

TEST(Channel, ManySendersOneReceiverLosesNothingAndEndsWhenSendersGo) {
  auto [tx, rx] = make_channel<uint64_t>();
  constexpr int kThreads = 4;
  constexpr uint64_t kEach = 20000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([sender = tx, t] {
      // The sender's number goes in the high 32 bits and its running count in the low ones, so the
      // receiver can check the order of each sender separately.
      for (uint64_t i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(uint64_t(t) << 32 | i));
    });
  }
  // Each thread has its own copy of the sender. Were this one kept, the receive loop below would
  // never see the channel end.
  tx.reset();
  std::vector<uint64_t> next(kThreads, 0);
  uint64_t received = 0;
  while (auto value = rx.recv()) {
    int t = int(*value >> 32);
    ASSERT_EQ(*value & 0xFFFFFFFF, next[t]) << "per-sender order";
    ++next[t];
    ++received;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(received, kThreads * kEach);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace vt::midi
