/*
 * Drives the decision whether closing the main window ends the program, with a hand-moved clock, a
 * list of submitted scripts and a counter in place of a real exit. A first close is held while the
 * page is asked; a second one soon after, a "quit" decision or a page that can't be asked lets the
 * program end. CloseState carries the time of the question and whether the page is gone from one
 * call to the next, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/close_flow.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;

// The clock starts 1000 s after its epoch, which leaves room to step back. The hooks capture this,
// so the rig must stay where it is while they are in use.
struct CloseRig {
  CloseState state;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<std::string> scripts;
  int exits = 0;
  bool submit_works = true;

  CloseHooks hooks() {
    return {[this] { return now; },
            [this](std::string_view s) {
              if (!submit_works) return false;
              scripts.emplace_back(s);
              return true;
            },
            [this] { ++exits; }};
  }
  // True means the window is held open, false that the close may go ahead.
  bool close() { return on_main_window_close(state, hooks()); }
  void decide(std::optional<std::string> d) { apply_close_decision(state, d, [this] { ++exits; }); }
};

TEST(CloseFlow, FirstCloseAsksThePageASecondWithinTenSecondsCloses) {
  CloseRig rig;
  EXPECT_TRUE(rig.close());
  ASSERT_EQ(rig.scripts.size(), 1u);
  EXPECT_EQ(rig.scripts[0], kCloseRequestScript);
  EXPECT_EQ(rig.state.asked, rig.now);
  rig.now += 3s;
  // The second close passes without the exit hook; the destruction of the window ends the program
  // in that case.
  EXPECT_FALSE(rig.close());
  EXPECT_EQ(rig.scripts.size(), 1u);
  rig.now += 7s;  // 10 s after the question: held and asked again
  EXPECT_TRUE(rig.close());
  EXPECT_EQ(rig.scripts.size(), 2u);
  EXPECT_EQ(rig.state.asked, rig.now);
  EXPECT_EQ(rig.exits, 0);
}

TEST(CloseFlow, AStampAheadOfTheClockCountsAsJustAsked) {
  CloseRig rig;
  rig.close();
  // The question now lies 60 s in the future. The negative age counts as below ten seconds, so a
  // clock set back can't trap the user.
  rig.now -= 60s;
  EXPECT_FALSE(rig.close());
}

TEST(CloseFlow, DecisionsClearTheStampOnlyQuitExits) {
  // The match is exact: letter case and spaces matter, and a missing decision counts as staying.
  const std::pair<std::optional<std::string>, int> decisions[] = {
      {"quit", 1}, {"stay", 0}, {"Quit", 0}, {" quit", 0}, {"quit ", 0}, {std::nullopt, 0}};
  for (const auto& [decision, exits] : decisions) {
    CloseRig rig;
    rig.close();
    rig.now += 1s;
    rig.decide(decision);
    EXPECT_EQ(rig.exits, exits) << decision.value_or("<none>");
    EXPECT_FALSE(rig.state.asked.has_value());
    // Only 1 s has passed since the first question, so a stamp left behind would have let this
    // close through.
    EXPECT_TRUE(rig.close()) << "asked again after the decision";
    EXPECT_EQ(rig.scripts.size(), 2u);
  }
  CloseRig idle;
  idle.decide("quit");
  EXPECT_EQ(idle.exits, 1);
}

TEST(CloseFlow, AScriptThatCannotBeSubmittedEndsTheProgram) {
  CloseRig rig;
  rig.submit_works = false;
  // The close is still held, but since no answer can come, the exit hook runs at once.
  EXPECT_TRUE(rig.close());
  EXPECT_EQ(rig.exits, 1);
  EXPECT_TRUE(rig.state.asked.has_value());
}

TEST(CloseFlow, WhileThePagesProcessIsGoneACloseEndsTheProgramAtOnce) {
  CloseRig rig;
  rig.close();  // asked; the page dies before it answers
  // True asks the caller to reload the page.
  EXPECT_TRUE(on_main_page_gone(rig.state, rig.now));
  EXPECT_FALSE(rig.state.asked.has_value());
  rig.now += 60s;  // long after the question: a close would ask again
  EXPECT_TRUE(rig.close());
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(rig.scripts.size(), 1u);
  // Back once the reload has loaded: the page is asked again, and told.
  EXPECT_TRUE(on_main_page_loaded(rig.state));
  EXPECT_FALSE(on_main_page_loaded(rig.state)) << "told once";
  EXPECT_TRUE(rig.close());
  EXPECT_EQ(rig.exits, 1);
  EXPECT_EQ(rig.scripts.size(), 2u);
}

TEST(CloseFlow, APageThatEndsAgainSoonAfterItsReloadStaysAsItIs) {
  CloseRig rig;
  // Each time is the step from the previous end. The ends fall at 0, 29, 30 and 60 s: 29 is too
  // soon after the reload at 0, and 30 is allowed because the refused end at 29 didn't restart the
  // wait.
  const std::pair<std::chrono::seconds, bool> ends[] = {{0s, true}, {29s, false}, {1s, true}, {30s, true}};
  for (const auto& [after, reload] : ends) {
    rig.now += after;
    EXPECT_EQ(on_main_page_gone(rig.state, rig.now), reload) << after.count();
    on_main_page_loaded(rig.state);
  }
  // Left without a reload, the page stays gone until some load finishes.
  rig.now += 1s;
  EXPECT_FALSE(on_main_page_gone(rig.state, rig.now));
  EXPECT_TRUE(rig.close());
  EXPECT_EQ(rig.exits, 1);
  // That end was left without a reload, so this load has nothing to tell the page, but the page
  // counts as present again.
  EXPECT_FALSE(on_main_page_loaded(rig.state));
}

TEST(CloseFlow, OnlyTheMainWindowsDestructionEndsTheProgram) {
  int exits = 0;
  // The exit hook is global and captures a local by reference, so it is cleared before the test
  // returns.
  set_program_exit([&] { ++exits; });
  for (auto kind : {os::WindowEventKind::focused, os::WindowEventKind::unfocused, os::WindowEventKind::moved,
                    os::WindowEventKind::resized, os::WindowEventKind::files_dropped, os::WindowEventKind::page_gone,
                    os::WindowEventKind::page_loaded}) {
    EXPECT_FALSE(on_main_window_event(nullptr, {kind, {}}));
  }
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(on_main_window_event(nullptr, {os::WindowEventKind::destroyed, {}}));
  EXPECT_EQ(exits, 1);
  set_program_exit(nullptr);
}

TEST(CloseFlow, DecisionFromBody) {
  using J = nlohmann::json;
  EXPECT_EQ(close_decision_from_body(J::parse(R"({"decision":"quit"})")), "quit");
  // Each unreadable form gives nullopt, which apply_close_decision treats as staying.
  EXPECT_EQ(close_decision_from_body(std::nullopt), std::nullopt);
  EXPECT_EQ(close_decision_from_body(J::parse(R"(["quit"])")), std::nullopt);
  EXPECT_EQ(close_decision_from_body(J::parse(R"({"decision":1})")), std::nullopt);
  EXPECT_EQ(close_decision_from_body(J::parse(R"({})")), std::nullopt);
}

}  // namespace
}  // namespace vt::app
