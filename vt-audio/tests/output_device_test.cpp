/*
 * Lists simulated endpoints and ASIO drivers found in the registry, and checks what each row
 * reports. A test starts from a `FreshSim`, changes the device table or makes a call fail, then
 * lists again, since a returned list is a snapshot that doesn't follow later changes. A failed
 * detail lookup leaves the row in place with an error text, while a failed enumeration removes the
 * endpoint rows. The ids snapshot is checked against the same table.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "os/audio_sim.h"
#include "sim_backend.h"
#include "vt-audio/outputs/output_device.h"

using namespace vt::audio;
using vt::os::make_wave_format;
using vt::os::SimAudio;
using vt::os::SimEndpointSpec;

namespace {

// The result points into `list`, so it is valid only while that vector lives unchanged. An unknown
// id gives null.
const OutputDevice* find(const std::vector<OutputDevice>& list, const std::string& id) {
  for (const auto& d : list)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace

TEST(OutputListing, DefaultTableListsBothEndpoints) {
  FreshSim f;
  const auto list = list_output_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "speakers");
  EXPECT_EQ(list[0].name, "Speakers");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_FALSE(list[1].is_default);
  EXPECT_EQ(list[0].kind, "wasapi");
  ASSERT_TRUE(list[0].mix_format);
  EXPECT_EQ(*list[0].mix_format, (WaveFormat{48000, 2, 32, 32, SampleKind::float32}));
  EXPECT_EQ(list[0].mix_format_label, "48000 Hz \u00B7 2 ch \u00B7 32-bit float");
  ASSERT_TRUE(list[0].caps);
  // 480 frames at 48 kHz are 10 ms.
  EXPECT_EQ(list[0].caps->default_period_frames, 480u);
  EXPECT_EQ(list[0].caps->min_period_frames, 480u);  // no small periods: the default
  // Zero in the fundamental and maximum period means that the endpoint reported no small periods.
  EXPECT_EQ(list[0].caps->fundamental_period_frames, 0u);
  EXPECT_EQ(list[0].caps->max_period_frames, 0u);
  // Counted in units of 100 ns: 30,000 of them are 3 ms.
  EXPECT_EQ(list[0].caps->min_exclusive_period_hns, 30000);
  EXPECT_EQ(list[0].exclusive_rates, (std::vector<uint32_t>{44100, 48000}));
  EXPECT_FALSE(list[0].error);
}

// The sample kind follows the container and the number of valid bits is kept apart from it: 24
// bits in a 32-bit container are `int32` with 24 valid bits, while three-byte samples have a kind
// of their own. A format with no matching kind keeps its row but loses format, label, caps and
// exclusive rates.
TEST(OutputListing, MixFormatsAreClassified) {
  struct Case {
    const char* what;
    vt::os::WaveFormatEx mix;
    std::optional<WaveFormat> expected;  // nothing: listed with "unsupported mix format"
    std::string label_end;
  };
  // Zero valid bits are read as the whole container, so this becomes a 32-bit format labelled
  // "32-bit".
  auto valid_zero = make_wave_format(44100, 2, 32, 0, false);
  const Case cases[] = {
      {"float extensible", make_wave_format(48000, 2, 32, 32, true), WaveFormat{48000, 2, 32, 32, SampleKind::float32},
       "32-bit float"},
      {"plain float tag", make_wave_format(44100, 2, 32, 32, true, false),
       WaveFormat{44100, 2, 32, 32, SampleKind::float32}, "32-bit float"},
      {"24 in 32", make_wave_format(48000, 2, 32, 24, false), WaveFormat{48000, 2, 32, 24, SampleKind::int32},
       "24-bit"},
      {"valid bits 0", valid_zero, WaveFormat{44100, 2, 32, 32, SampleKind::int32}, "32-bit"},
      {"packed 24", make_wave_format(96000, 6, 24, 24, false), WaveFormat{96000, 6, 24, 24, SampleKind::int24_packed},
       "24-bit"},
      {"pcm 16", make_wave_format(48000, 1, 16, 16, false, false), WaveFormat{48000, 1, 16, 16, SampleKind::int16},
       "16-bit"},
      {"8-bit", make_wave_format(48000, 2, 8, 8, false), std::nullopt, ""},
      {"64-bit float", make_wave_format(48000, 2, 64, 64, true), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshSim f;
    f.sim->update_endpoint("speakers", [&](SimEndpointSpec& s) { s.mix_format = c.mix; });
    const auto list = list_output_devices();
    const auto* d = find(list, "speakers");
    ASSERT_TRUE(d);
    if (c.expected) {
      ASSERT_TRUE(d->mix_format);
      EXPECT_EQ(*d->mix_format, *c.expected);
      EXPECT_TRUE(d->mix_format_label->ends_with(c.label_end)) << *d->mix_format_label;
      EXPECT_TRUE(d->caps);
    } else {
      EXPECT_EQ(d->error, "unsupported mix format");
      EXPECT_FALSE(d->caps);
      EXPECT_FALSE(d->mix_format);
      EXPECT_FALSE(d->mix_format_label);
      EXPECT_TRUE(d->exclusive_rates.empty());
    }
  }
}

TEST(OutputListing, SmallPeriodsAndTheirAbsence) {
  FreshSim f;
  f.sim->update_endpoint("headphones", [](SimEndpointSpec& s) {
    // In order: default, fundamental, minimum and maximum period, as the checks below read them
    // back.
    s.engine_periods = vt::os::EnginePeriods{480, 48, 144, 480};
  });
  // Only the period query fails, so the row survives without caps and carries the error's text.
  f.sim->update_endpoint("speakers", [](SimEndpointSpec& s) { s.device_period_error = vt::os::kAudioFail; });
  const auto list = list_output_devices();
  const auto* hp = find(list, "headphones");
  ASSERT_TRUE(hp && hp->caps);
  EXPECT_EQ(hp->caps->default_period_frames, 480u);
  EXPECT_EQ(hp->caps->fundamental_period_frames, 48u);
  EXPECT_EQ(hp->caps->min_period_frames, 144u);
  EXPECT_EQ(hp->caps->max_period_frames, 480u);
  const auto* sp = find(list, "speakers");
  ASSERT_TRUE(sp);
  EXPECT_FALSE(sp->caps);
  EXPECT_EQ(sp->error, "Unspecified error");
}

// A rate is listed when the endpoint accepts an exclusive stereo format at it. The headphones
// accept 192 kHz stereo and 96 kHz with six channels; the first is above the rates tried and the
// second has the wrong channel count, so nothing is listed.
TEST(OutputListing, ExclusiveRatesFollowTheProbe) {
  FreshSim f;
  f.sim->update_endpoint("speakers", [](SimEndpointSpec& s) {
    s.exclusive_formats = {make_wave_format(48000, 2, 16, 16, false)};
  });
  f.sim->update_endpoint("headphones", [](SimEndpointSpec& s) {
    s.exclusive_formats = {make_wave_format(192000, 2, 32, 32, true), make_wave_format(96000, 6, 32, 32, true)};
  });
  const auto list = list_output_devices();
  EXPECT_EQ(find(list, "speakers")->exclusive_rates, (std::vector<uint32_t>{48000}));
  EXPECT_TRUE(find(list, "headphones")->exclusive_rates.empty());  // only 2 channels, at most 96 kHz

  // This endpoint object is fetched once and used for the probes below. Later changes to the
  // simulated endpoint still show through it.
  auto endpoint = f.sim->create_device_enumerator().value()->get_device(u"speakers");
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(probe_exclusive_formats(*endpoint.value(), 48000, 2),
            (std::vector<WaveFormat>{{48000, 2, 16, 16, SampleKind::int16}}));
  f.sim->update_endpoint("speakers", [](SimEndpointSpec& s) {
    s.exclusive_formats = {make_wave_format(48000, 2, 24, 24, false), make_wave_format(48000, 2, 32, 24, false),
                           make_wave_format(48000, 2, 32, 32, true)};
  });
  // The order is the probe's own, not the one the endpoint was given: float first, then 24 bits in
  // 32, then packed 24.
  EXPECT_EQ(probe_exclusive_formats(*endpoint.value(), 48000, 2),
            (std::vector<WaveFormat>{{48000, 2, 32, 32, SampleKind::float32},
                                     {48000, 2, 32, 24, SampleKind::int32},
                                     {48000, 2, 24, 24, SampleKind::int24_packed}}));
  // A failed activation gives an empty result, not an error.
  f.sim->update_endpoint("speakers", [](SimEndpointSpec& s) { s.activate_error = vt::os::kAudioFail; });
  EXPECT_TRUE(probe_exclusive_formats(*endpoint.value(), 48000, 2).empty());
}

TEST(OutputListing, NamesDefaultsAndFailures) {
  FreshSim f;
  f.sim->update_endpoint("headphones", [](SimEndpointSpec& s) { s.name.reset(); });
  auto list = list_output_devices();
  EXPECT_EQ(find(list, "headphones")->name, "Audio output");

  // Failing to find the default costs only the flag; the rows themselves stay.
  f.sim->set_default_error(true);
  list = list_output_devices();
  for (const auto& d : list) EXPECT_FALSE(d.is_default) << d.id;

  f.sim->set_default_error(false);
  f.sim->set_thread_init_error(true);  // listing runs anyway
  EXPECT_EQ(list_output_devices().size(), 2u);

  f.sim->set_enumeration_error(true);
  EXPECT_TRUE(list_output_devices().empty());
  f.sim->set_enumeration_error(false);
  // Without an enumerator the listing gives up altogether. The registry entry is there to prove
  // it, as it would otherwise produce an ASIO row.
  f.sim->set_enumerator_error(true);
  f.sim->registry().set_string(u"SOFTWARE\\ASIO\\Card", u"CLSID", u"{C0}");
  EXPECT_TRUE(list_output_devices().empty());  // no ASIO rows either
  // The snapshot gives up in the same way: no ids and no default.
  EXPECT_EQ(output_ids_snapshot(), OutputIdsSnapshot{});
}

// ASIO rows come from the registry, and format, channels and last error come from cached details.
// The id is "asio:" plus the CLSID without its braces. The name is the description, or the key
// name if there is none, followed by "(ASIO)".
TEST(OutputListing, AsioRowsWithAndWithoutDetails) {
  FreshSim f;
  f.sim->registry().set_string(u"SOFTWARE\\ASIO\\Never", u"CLSID", u"{LIST-NEVER}");
  f.sim->registry().set_string(u"SOFTWARE\\ASIO\\Never", u"Description", u"Never Probed");
  f.sim->registry().set_string(u"SOFTWARE\\ASIO\\Probed", u"CLSID", u"{LIST-PROBED}");
  f.sim->registry().set_string(u"SOFTWARE\\ASIO\\Odd", u"CLSID", u"{LIST-ODD}");
  AsioDriverDetails details;
  details.rate = 44100.0;
  // Three outputs of this sample type give three channels with 24 valid bits in 32, and the rate
  // 44100.0 becomes 44100.
  details.outputs = {{"A", 0, 27, true}, {"B", 1, 27, true}, {"C", 2, 27, true}};
  details.error = "Last open failed.";
  cache_asio_details("asio:LIST-PROBED", details);
  AsioDriverDetails odd;
  odd.rate = 48000.5;
  odd.outputs = {{"X", 0, 8, false}};
  cache_asio_details("asio:LIST-ODD", odd);

  const auto list = list_output_devices();
  // Two endpoints and three drivers.
  ASSERT_EQ(list.size(), 5u);
  const auto* never = find(list, "asio:LIST-NEVER");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->name, "Never Probed (ASIO)");
  EXPECT_EQ(never->kind, "asio");
  EXPECT_FALSE(never->is_default);
  EXPECT_FALSE(never->mix_format);
  // Nothing was cached for this driver, so only id, name and kind are known.
  EXPECT_FALSE(never->asio);
  EXPECT_TRUE(never->channel_names.empty());

  const auto* probed = find(list, "asio:LIST-PROBED");
  ASSERT_TRUE(probed && probed->mix_format);
  EXPECT_EQ(probed->name, "Probed (ASIO)");
  EXPECT_EQ(*probed->mix_format, (WaveFormat{44100, 3, 32, 24, SampleKind::int32}));
  EXPECT_EQ(probed->mix_format_label, "44100 Hz \u00B7 3 ch \u00B7 24-bit");
  EXPECT_EQ(probed->channel_names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(probed->error, "Last open failed.");
  EXPECT_FALSE(probed->caps);
  ASSERT_TRUE(probed->asio);

  const auto* other = find(list, "asio:LIST-ODD");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->mix_format);  // a big-endian first channel gives no format
  EXPECT_EQ(other->channel_names, (std::vector<std::string>{"X"}));
}

// The steps build on each other: each one changes the same simulation and the snapshot is taken
// afterwards. The CLSID is written in lower case to show that ids are upper-cased.
TEST(OutputListing, IdsSnapshotFollowsTheDeviceTable) {
  FreshSim f;
  f.sim->registry().set_string(u"SOFTWARE\\ASIO\\Card", u"CLSID", u"{snap-1}");
  struct Step {
    std::function<void()> change;
    std::vector<std::string> ids;
    std::optional<std::string> default_id;
  };
  const Step steps[] = {
      {[] {}, {"speakers", "headphones", "asio:SNAP-1"}, "speakers"},
      {[&] { f.sim->add_endpoint(SimAudio::stereo_float_endpoint("usb", "USB DAC")); },
       {"speakers", "headphones", "usb", "asio:SNAP-1"}, "speakers"},
      {[&] { f.sim->set_default("usb"); }, {"speakers", "headphones", "usb", "asio:SNAP-1"}, "usb"},
      {[&] { f.sim->remove_endpoint("usb"); }, {"speakers", "headphones", "asio:SNAP-1"}, std::nullopt},
      {[&] { f.sim->set_default("headphones"); }, {"speakers", "headphones", "asio:SNAP-1"}, "headphones"},
      {[&] { f.sim->set_enumeration_error(true); }, {"asio:SNAP-1"}, "headphones"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    steps[i].change();
    const auto snap = output_ids_snapshot();
    EXPECT_EQ(snap.ids, steps[i].ids);
    // Removing the default endpoint leaves no default until another is set. In the last step
    // enumeration fails but the default is still found, so the default id isn't necessarily among
    // the ids.
    EXPECT_EQ(snap.default_id, steps[i].default_id);
  }
}

TEST(OutputListing, ErrorTexts) {
  EXPECT_EQ(error_text({vt::os::kAudioDeviceInUse, {}}), "The audio device is already in use.");
  // A code without a known text is shown in hexadecimal.
  EXPECT_EQ(error_text({0x80001234, {}}), "HRESULT(0x80001234)");
  // A message that comes with the error wins over the code, and its trailing spaces and line
  // breaks are trimmed.
  EXPECT_EQ(error_text({0x80001234, "Own words. \r\n"}), "Own words.");
}
