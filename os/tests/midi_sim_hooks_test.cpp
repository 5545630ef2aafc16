/*
 * Checks the hooks through which simulated MIDI devices are worked with JSON. answer_sim_midi_hook
 * takes an action and a body, applies them to a SimMidi and returns a status and a body. One test
 * sends requests that must be refused, the other follows a controller from plug to unplug: the
 * plug answers with port numbers, and the later actions name their ports by these.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "os/midi_sim_hooks.h"

namespace vt::os {
namespace {

using nlohmann::json;

TEST(SimMidiHooks, RefuseWhatTheyCannotPlay) {
  SimMidi sim;
  struct Row {
    const char* action;
    const char* body;
    int status;
  };
  // Numbers must fit their fields: a pid of 70000 is over 65535, an interface of 300 over 255 and
  // a byte of 256 over 255. A delivery of no bytes or of four is refused too. An unknown action
  // gives 404, not 400.
  const Row rows[] = {
      {"plug", "not json", 400},
      {"plug", R"(["plug"])", 400},
      {"plug", R"({"name":"Pad"})", 400},  // neither direction
      {"plug", R"({"name":"Pad","input":true,"usb":{"vid":1}})", 400},
      {"plug", R"({"name":"Pad","input":true,"usb":{"vid":1,"pid":70000}})", 400},
      {"plug", R"({"name":"Pad","input":true,"usb":{"vid":1,"pid":2,"interface":300}})", 400},
      {"unplug", R"({"ports":"1"})", 400},
      {"unplug", R"({"ports":[1,-1]})", 400},
      {"deliver", R"({"port":1,"bytes":[]})", 400},
      {"deliver", R"({"port":1,"bytes":[144,60,1,2]})", 400},
      {"deliver", R"({"port":1,"bytes":[256]})", 400},
      {"written", R"({})", 400},
      {"tickle", R"({})", 404},
  };
  for (const Row& row : rows) EXPECT_EQ(answer_sim_midi_hook(sim, row.action, row.body).status, row.status) << row.body;
  // A refused plug must leave no half-made port behind.
  EXPECT_EQ(sim.input_count() + sim.output_count(), 0u);
}

TEST(SimMidiHooks, PlugPlayReadBackAndUnplugAController) {
  SimMidi sim;
  auto plugged = answer_sim_midi_hook(
      sim, "plug", R"({"name":"Deck Pad","input":true,"output":true,"usb":{"vid":2635,"pid":4660,"serial":"A1","interface":0}})");
  ASSERT_EQ(plugged.status, 200);
  json ports = json::parse(plugged.body);
  ASSERT_TRUE(ports["input"].is_number_unsigned() && ports["output"].is_number_unsigned()) << plugged.body;
  ASSERT_EQ(sim.input_count(), 1u);
  // The ids went in as decimals and the path shows them as four hex digits: 2635 is 0a4b and 4660
  // is 1234.
  EXPECT_NE(sim.interface_path(MidiDirection::input, 0).value_or("").find("vid_0a4b&pid_1234&mi_00"), std::string::npos);

  // The reply counts the inputs that got the message: 0 while none is open, 1 after the start.
  auto deliver = [&] {
    json body = {{"port", ports["input"]}, {"bytes", {0x90, 0x3C, 0x64}}};
    return json::parse(answer_sim_midi_hook(sim, "deliver", body.dump()).body)["delivered"].get<int>();
  };
  EXPECT_EQ(deliver(), 0);  // nothing has the input open yet
  // Static, because the callback is a lambda without captures and could not reach a local
  // variable.
  static uint32_t received = 0;
  MidiHandle in = 0, out = 0;
  ASSERT_EQ(sim.input_open(0, [](MidiHandle, uint32_t, void*, uint32_t p1, uint32_t) { received = p1; }, nullptr, in),
            kMidiOk);
  ASSERT_EQ(sim.input_start(in), kMidiOk);
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(received, 0x643C90u);

  ASSERT_EQ(sim.output_open(0, out), kMidiOk);
  ASSERT_EQ(sim.output_short_message(out, 0x7F3C90), kMidiOk);
  ASSERT_EQ(sim.output_short_message(out, 0xF8), kMidiOk);
  auto written = answer_sim_midi_hook(sim, "written", json{{"port", ports["output"]}}.dump());
  // Packed writes read back as byte lists, lowest byte first: 0x7F3C90 gives 144, 60, 127 and 0xF8
  // gives 248.
  EXPECT_EQ(json::parse(written.body), json::parse(R"({"messages":[[144,60,127],[248]]})"));

  EXPECT_EQ(answer_sim_midi_hook(sim, "unplug", json{{"ports", {ports["input"], ports["output"]}}}.dump()).status, 204);
  EXPECT_EQ(sim.input_count() + sim.output_count(), 0u);
}

}  // namespace
}  // namespace vt::os
