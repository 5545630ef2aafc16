// Scratch gestures played offline through the deck harness: hand packets,
// holds, jogs and releases, with the speeds and positions they must give.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "vt-audio/decks/scratch_motion.h"
#include "vt-audio/tests/deck_harness.h"

using namespace vt::audio;
using namespace vt::audio::testing;

namespace {

constexpr double kRate = 48000;  // song and output rate alike: one song frame per output frame
constexpr double kStart = 5 * kRate;

VinylConfig vinyl(uint8_t mode) {
  VinylConfig v;
  v.servo_mode = mode;
  return v;
}

// Wraps one deck and turns hand actions into deck commands. The effect of a release can be read at
// once, while the speed a packet asks for is read after a render.
struct Gesture {
  DeckHarness h;

  // A playing deck at 5 s, instant motor (so a pick-up lasts the 12 ms floor).
  explicit Gesture(uint8_t mode = 0) {
    h.load(level_song(48000, 10 * 48000, 1000), 5.0);
    h.play(1.0, true);
    h.send(deck_cmd::kVinyl, vinyl(mode));
  }
  const Deck& d() const { return h.deck(); }
  void grab() { h.send(deck_cmd::kScratch, ScratchPayload{0, 0, true, false, false}); }
  void release(bool resume_motor = false) {
    h.send(deck_cmd::kScratch, ScratchPayload{0, 0, false, false, resume_motor});
  }
  // A hand packet: a rate, and a target in song frames when given.
  void packet(double rate, std::optional<double> target = {}, bool pos_auth = false) {
    ServoPayload p;
    p.rate_given = true;
    p.rate = rate;
    p.pos_auth = pos_auth;
    // The payload takes seconds, so a target of 240000 frames becomes 5.0.
    p.target = target.value_or(0) / kRate;
    p.at_given = 1;
    // Stamping with the deck's own clock makes the packet arrive with no delay.
    p.at = d().chunk_end_time;
    h.send(target ? deck_cmd::kServo : deck_cmd::kServoNoTarget, p);
  }
};

struct Row {
  std::string name;
  std::function<void(Gesture&)> run;
};

}  // namespace

TEST(ScratchMotion, GesturesGiveTheirSpeedsAndPositions) {
  const Row rows[] = {
      {"a release at -2.8 exactly backspins, friction 4 for 4.3 / 4 s",
       [](Gesture& g) {
         g.h.send(deck_cmd::kVinyl, vinyl(3));
         g.grab();
         g.packet(-2.8);
         g.h.render(128);
         EXPECT_DOUBLE_EQ(g.d().speed, -2.8);
         g.release();
         // The window is (2.8 + 1.5) / 4 = 1.075 s, and 1.075 * 48000 = 51600 frames.
         EXPECT_EQ(g.d().backspin_left, 51600u);
         EXPECT_DOUBLE_EQ(g.d().backspin_friction, 4.0);
         // The target rate drops to 0, so a backspin ends in a stop, not in normal play.
         EXPECT_EQ(g.d().rate, 0.0);
         EXPECT_EQ(g.d().speed, -2.8);
         EXPECT_EQ(g.d().resume_left, 0u);
       }},
      {"a release at -2.79 picks up toward the rate over the 12 ms floor, from -2.79",
       [](Gesture& g) {
         g.h.send(deck_cmd::kVinyl, vinyl(3));
         g.grab();
         g.packet(-2.79);
         g.h.render(128);
         g.release();
         EXPECT_EQ(g.d().backspin_left, 0u);
         EXPECT_EQ(g.d().resume_left, 576u);
         EXPECT_DOUBLE_EQ(g.d().speed, -2.79);
         EXPECT_EQ(g.d().rate, 1.0);
         // Stops one frame short of the 576-frame pick-up, 12 ms at 48000: the motor has not yet
         // reached the rate, and the last frame sets it.
         g.h.render(575, 575);
         EXPECT_GT(g.d().speed, -2.79) << "the motor pulls";
         EXPECT_LT(g.d().speed, 0.0) << "but only by its torque";
         g.h.render(1);
         EXPECT_EQ(g.d().speed, 1.0);
       }},
      {"a release after the hand was still longer than the hold picks up from 0",
       [](Gesture& g) {
         g.h.send(deck_cmd::kVinyl, vinyl(3));
         g.grab();
         g.packet(-5);
         // The hold is 20 ms, 960 frames. One frame more and the hand counts as still, so the -5
         // that would have started a backspin is gone.
         g.h.render(961, 961);
         g.release();
         EXPECT_EQ(g.d().speed, 0.0);
         EXPECT_EQ(g.d().resume_left, 576u);
         EXPECT_EQ(g.d().backspin_left, 0u);
       }},
      {"resumeMotor with position authority takes the rate at once",
       [](Gesture& g) {
         g.grab();
         g.packet(-1, g.d().position - 10, true);
         g.h.render(64);
         g.release(true);
         EXPECT_EQ(g.d().speed, 1.0);
         EXPECT_EQ(g.d().resume_left, 0u);
       }},
      {"a backspin that would last over 3.5 s gets a larger friction",
       [](Gesture& g) {
         g.h.send(deck_cmd::kVinyl, vinyl(3));
         g.grab();
         g.packet(-40);  // clamped to -16
         g.h.render(128);
         g.release();
         // From -16, friction 4 would need (16 + 1.5) / 4 = 4.375 s. Capped at 3.5 s, the friction
         // becomes 5 and the window 3.5 * 48000 = 168000 frames.
         EXPECT_DOUBLE_EQ(g.d().backspin_friction, 17.5 / 3.5);
         EXPECT_EQ(g.d().backspin_left, 168000u);
       }},
      {"servo modes: 1 moves by the correction only, 3 by the hand only, 0 by both",
       [](Gesture& g) {
         g.grab();
         // An error of 100 frames corrected at 20 per second gives 2000 frames per second, a speed
         // of 0.0417; mode 0 adds the hand's 0.5 for 0.5417.
         const double corr = 20.0 * 100 / kRate;
         for (auto [mode, speed] : {std::pair<uint8_t, double>{1, corr}, {3, 0.5}, {0, 0.5 + corr}}) {
           g.h.send(deck_cmd::kVinyl, vinyl(mode));
           g.packet(0.5, g.d().position + 100);
           g.h.render(1);
           EXPECT_NEAR(g.d().speed, speed, 1e-12) << int(mode);
         }
         g.h.send(deck_cmd::kVinyl, vinyl(1));
         // Uncapped, 48000 frames of error would ask for a speed of 20.
         g.packet(0.5, g.d().position + 48000);
         g.h.render(1);
         EXPECT_DOUBLE_EQ(g.d().speed, 0.35) << "the correction is capped";
       }},
      {"with position authority the correction never reverses the hand nor passes the target",
       [](Gesture& g) {
         g.grab();
         // The target is 100 frames behind a hand moving forward. The plain correction would leave
         // 0.5 - 0.0417 = 0.4583; here the deck must halt instead.
         g.packet(0.5, g.d().position - 100, true);
         g.h.render(1);
         EXPECT_EQ(g.d().speed, 0.0) << "slowed to a halt, never backwards";
         g.packet(0.5, g.d().position + 100, true);
         g.h.render(1);
         EXPECT_NEAR(g.d().speed, 0.5 + 20.0 * 100 / kRate, 1e-12);
         // At 0.5 the next frame would pass a target 0.2 frames away, so the speed is cut to 0.2.
         g.packet(0.5, g.d().position + 0.2, true);
         g.h.render(1);
         EXPECT_NEAR(g.d().speed, 0.2, 1e-9) << "lands on the target";
       }},
      {"a jog follows its rate with the 4 ms smoothing, from the speed it had",
       [](Gesture& g) {
         g.grab();
         g.h.send(deck_cmd::kScratchRate, RatePayload{2.0});
         const double p0 = g.d().position;
         g.h.render(192, 192);
         // From the motor's 1.0 toward 2.0: one time constant closes 1 - 1/e of the gap.
         EXPECT_NEAR(g.d().speed, 2.0 - std::exp(-1.0), 1e-9);
         double expected = 0, s = 1.0;
         // Each frame first moves the speed, then adds the new speed to the position; adding the
         // old speed would miss the tolerance. 192 steps of 1 - exp(-1/192) leave exp(-1) of the
         // gap.
         for (int k = 0; k < 192; ++k) expected += (s += (2.0 - s) * (1 - std::exp(-1.0 / 192)));
         EXPECT_NEAR(g.d().position - p0, expected, 1e-6);
         EXPECT_EQ(g.h.reports->rows[0].scratch_engine.load(), 3.0);
       }},
      {"a hand still for longer than the hold jumps once to a far target",
       [](Gesture& g) {
         g.grab();
         const double target = g.d().position + kRate;
         g.packet(0, target);
         // 960 frames are the full 20 ms hold, not past it, so the deck has only crept 0.35 * 960
         // = 336 of the 48000 frames.
         g.h.render(960, 960);
         EXPECT_NEAR(g.d().position - kStart, 0.35 * 960, 1e-6) << "capped correction while the hand counts as moving";
         EXPECT_FALSE(g.d().hold_settled);
         g.h.render(1);
         EXPECT_TRUE(g.d().hold_settled);
         EXPECT_EQ(g.d().declick_left, kDeclickFrames - 1) << "jumped with a declick";
         EXPECT_NEAR(g.d().position, target, 1e-9);
       }},
      {"a packet 30 ms after the last, with 5 ms between packets, adds a hold point 5 ms before it",
       [](Gesture& g) {
         g.grab();
         for (int i = 0; i < 6; ++i) {
           g.h.render(240, 240);
           g.packet(0.5, kStart + 120.0 * i);
         }
         EXPECT_NEAR(g.d().packet_interval, 0.005, 1e-9);
         const uint64_t before = g.d().hand_count;
         const HandPoint last = *g.d().hand_newest();
         // 1440 frames are 30 ms, six times the usual interval, which marks the hand as having
         // rested.
         g.h.render(1440, 1440);
         const double t = g.d().chunk_end_time;
         g.packet(0.5, kStart + 3000);
         // One packet adds two points, the hold first. It repeats the last position, so the path
         // stays flat through the pause and the move to the new target is squeezed into the final
         // 5 ms.
         ASSERT_EQ(g.d().hand_count, before + 2);
         const HandPoint hold = g.d().hand_history[before];
         EXPECT_NEAR(hold.time, t - 0.005, 1e-9);
         EXPECT_EQ(hold.raw, last.raw);
         EXPECT_EQ(g.d().hand_newest()->raw, kStart + 3000);
         EXPECT_EQ(g.d().hand_newest()->time, t);
       }},
      {"packets out of time: a late one is ignored, one within 2 ms replaces the newest point",
       [](Gesture& g) {
         g.grab();
         for (int i = 0; i < 3; ++i) {
           g.h.render(240, 240);
           g.packet(0.5, kStart + 100.0 * i);
         }
         const uint64_t n = g.d().hand_count;
         const double t = g.d().hand_newest()->time;
         ServoPayload p;
         p.target = (kStart + 999) / kRate;
         p.at_given = 1;
         // Older than the newest point by 3 ms, more than the 2 ms allowed, so neither count nor
         // position may change.
         p.at = t - 0.003;
         g.h.send(deck_cmd::kServo, p);
         EXPECT_EQ(g.d().hand_count, n);
         EXPECT_EQ(g.d().hand_newest()->raw, kStart + 200);
         p.at = t - 0.001;
         g.h.send(deck_cmd::kServo, p);
         EXPECT_EQ(g.d().hand_count, n);
         EXPECT_EQ(g.d().hand_newest()->raw, kStart + 999);
         p.at = t + 1.0;  // too far ahead: taken as now, a new point
         p.target = (kStart + 50) / kRate;
         g.h.render(240, 240);
         g.h.send(deck_cmd::kServo, p);
         EXPECT_EQ(g.d().hand_newest()->time, g.d().chunk_end_time);
         EXPECT_EQ(g.d().hand_newest()->raw, kStart + 50);
       }},
      {"follow-the-hand plays at the hand's speed and fades a changed path over 5 ms",
       [](Gesture& g) {
         g.h.send(deck_cmd::kVinyl, vinyl(kServoFollowHand));
         g.grab();
         double x = g.d().position;
         for (int i = 0; i < 40; ++i) {  // the hand moves at normal speed, a packet every 5 ms
           g.h.render(240, 240);
           x += 240;
           g.packet(1.0, x);
         }
         g.h.render(120, 120);
         EXPECT_NEAR(g.d().speed, 1.0, 0.02);
         EXPECT_NEAR(g.d().hand_speed, 1.0, 0.02);
         EXPECT_EQ(g.h.reports->rows[0].scratch_engine.load(), 1.0);
         const double before = g.d().speed;
         g.packet(1.0, x + 3000);  // the hand leaps ahead
         EXPECT_EQ(g.d().blend_left, 240u);
         double largest_change = 0, last = before;
         for (int k = 0; k < 240; ++k) {
           // One-frame chunks expose every step of the 240-frame fade, 5 ms at 48000, which a
           // single longer render would hide.
           g.h.render(1, 1);
           largest_change = std::max(largest_change, std::fabs(g.d().speed - last));
           last = g.d().speed;
         }
         EXPECT_EQ(g.d().blend_left, 0u);
         EXPECT_LT(largest_change, 0.05) << "no jump in the deck's speed";
       }},
  };
  // A fresh Gesture per row keeps holds, histories and speeds from leaking into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Gesture g;
    row.run(g);
  }
}

TEST(ScratchMotion, BackspinFromMinusThreeStopsWhereItsFrictionSays) {
  Gesture g(3);
  g.grab();
  g.packet(-3.0);
  g.h.render(128);
  const double released_at = g.d().position;
  g.release();
  ASSERT_EQ(g.d().backspin_left, 54000u) << "1.125 s";
  EXPECT_DOUBLE_EQ(g.d().backspin_friction, 4.0);

  // The speed rises by 4 per second and reaches the new rate 0 after 0.75 s,
  // where the deck stops: 1.125 s of song behind the release point.
  uint64_t frames = 0;
  while (g.d().playing && frames < 60000) {
    g.h.render(1, 1);
    ++frames;
  }
  EXPECT_NEAR(static_cast<double>(frames), 36000, 1);
  // The stop comes 18000 frames before the window would run out, and it clears the remainder.
  EXPECT_EQ(g.d().backspin_left, 0u);
  EXPECT_EQ(g.d().speed, 0.0);
  // From -3 to 0 the mean speed is -1.5, and 1.5 * 0.75 s = 1.125 s of song; the equal length of
  // the backspin window is a coincidence.
  EXPECT_NEAR(g.d().position, released_at - 1.125 * kRate, 4);
}

// Calls hand_record and hand_eval on a bare Deck, without the harness, so the test must set the
// clock fields itself before each record.
TEST(ScratchMotion, HandPathGoesThroughItsPointsAndNeverOvershoots) {
  Deck d;
  d.track = level_song(48000, 1000, 0);
  d.pos_auth = true;  // no smoothing: the path goes through the raw points
  // The flat stretch, and the steep 300-frame step followed by a step of 10, are where a careless
  // cubic would swing past its points.
  const std::pair<double, double> points[] = {{1.00, 0}, {1.01, 100}, {1.02, 100}, {1.03, 400}, {1.05, 410}};
  for (auto [t, x] : points) {
    d.chunk_end_time = t;
    d.hand_time = t;
    hand_record(d, x, 0, false);
  }
  ASSERT_EQ(d.hand_count, std::size(points));
  for (auto [t, x] : points) EXPECT_NEAR(hand_eval(d, t).position, x, 1e-9);
  // Flat between two equal points; elsewhere within each segment's ends.
  for (int i = 0; i < 500; ++i) {
    const double t = 1.0 + 0.05 * i / 500.0;
    const HandSample s = hand_eval(d, t);
    // Finds the segment holding t, capped at the last one: t = 1.025 gives seg 2, between 100 and
    // 400.
    uint64_t seg = 0;
    while (seg + 2 < std::size(points) && t >= points[seg + 1].first) ++seg;
    const double lo = std::min(points[seg].second, points[seg + 1].second);
    const double hi = std::max(points[seg].second, points[seg + 1].second);
    EXPECT_GE(s.position, lo - 1e-9) << t;
    EXPECT_LE(s.position, hi + 1e-9) << t;
    // Segment 1 runs from 100 to 100, so any slope would mean a bulge.
    if (seg == 1) {
      EXPECT_NEAR(s.slope, 0.0, 1e-9) << t;
    }
  }
  EXPECT_EQ(hand_eval(d, 0.5).slope, 0.0) << "before the first point";
  EXPECT_EQ(hand_eval(d, 2.0).position, 410.0) << "after the newest point";

  // Smoothing keeps every point within its neighbours' range and leaves the ends alone.
  d.pos_auth = false;
  // Clearing the count and marking the history fresh starts a new path, so the five points above
  // do not mix with the next.
  d.hand_count = 0;
  d.history_fresh = true;
  for (int i = 0; i <= 20; ++i) {
    const double t = 2.0 + 0.005 * i;
    d.chunk_end_time = t;
    d.hand_time = t;
    d.position = 500;
    // Alternates between 460 and 540, so each raw point is exactly 40 off centre and a smoothed
    // deviation below 40 proves that the point was moved.
    hand_record(d, 500 + (i % 2 ? 40 : -40), 0, false);  // a jittery hand
  }
  EXPECT_NEAR(d.smooth_window, 0.02, 1e-12);
  for (uint64_t j = 1; j + 1 < d.hand_count; ++j) {
    EXPECT_GE(d.hand_history[j].smoothed, 460.0);
    EXPECT_LE(d.hand_history[j].smoothed, 540.0);
    EXPECT_LT(std::fabs(d.hand_history[j].smoothed - 500), 40.0) << "the jitter is smoothed";
  }
  EXPECT_EQ(d.hand_newest()->smoothed, d.hand_newest()->raw);
}
