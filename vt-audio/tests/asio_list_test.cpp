/*
 * Checks how ASIO drivers are listed from a simulated registry, how registry and driver text is
 * cleaned up, and how a driver's answers become a details record that is cached and written as
 * JSON. Each listing test fills its own FreshSim through add_driver and then lists or searches, so
 * the order of the add_driver calls is the enumeration order the assertions rely on. The details
 * tests register a spec with the simulator, create the driver by its CLSID and query it. The cache
 * tests need no simulator and reach their entries by key alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "os/audio_sim.h"
#include "sim_backend.h"
#include "vt-audio/outputs/asio/asio_list.h"
#include "vt-audio/outputs/asio/asio_list_json.h"

using namespace vt::audio;
using vt::os::SimAsioChannel;
using vt::os::SimAsioDriverSpec;
using vt::os::SimAudio;

namespace {

std::u16string u16(const std::string& s) { return vt::os::utf8_to_utf16(s); }

// Passing nullopt leaves the Description value unwritten, so a test can add one of another type
// itself; an empty string still writes a value.
void add_driver(vt::os::Registry& reg, const std::string& sub, const std::string& clsid,
                std::optional<std::string> description) {
  reg.set_string(u16("SOFTWARE\\ASIO\\" + sub), u"CLSID", u16(clsid));
  if (description) reg.set_string(u16("SOFTWARE\\ASIO\\" + sub), u"Description", u16(*description));
}

}  // namespace

TEST(AsioDriverList, RegistryEntriesBecomeDriverIds) {
  FreshSim f;
  // The stray blanks and the doubled closing brace are deliberate. The id drops blanks and braces
  // and upper-cases the rest, giving asio:AB12CD-EF, while clsid carries exactly one pair of
  // braces again.
  add_driver(f.reg(), "Card One", " {ab12cd-ef}} ", "Card One Driver");
  add_driver(f.reg(), "Empty Desc", "{11-22}", "");
  // A subkey without a CLSID is left out even though it has a description, so five subkeys give
  // four entries.
  f.reg().add_key(u"SOFTWARE\\ASIO\\No Clsid");
  f.reg().set_string(u"SOFTWARE\\ASIO\\No Clsid", u"Description", u"Skipped");
  add_driver(f.reg(), "Dword Desc", "33-44", std::nullopt);
  // A description that is not a string counts as no description, and the subkey name takes its
  // place, just as it does for the empty one.
  f.reg().set_dword(u"SOFTWARE\\ASIO\\Dword Desc", u"Description", 7);
  add_driver(f.reg(), "Dup", "{11-22}", "Same class again");

  const auto list = list_asio_drivers();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "asio:AB12CD-EF");
  EXPECT_EQ(list[0].clsid, "{AB12CD-EF}");
  EXPECT_EQ(list[0].name, "Card One Driver");
  EXPECT_EQ(list[1].name, "Empty Desc");
  EXPECT_EQ(list[2].name, "Dword Desc");
  EXPECT_EQ(list[2].id, "asio:33-44");
  EXPECT_EQ(list[3].id, "asio:11-22");  // duplicates stay, in enumeration order
  EXPECT_EQ(list[3].name, "Same class again");
}

TEST(AsioDriverList, NoKeyNoDriversAndOnlyFirst256Subkeys) {
  FreshSim f;
  EXPECT_TRUE(list_asio_drivers().empty());
  for (int i = 0; i < 300; ++i) add_driver(f.reg(), "d" + std::to_string(i), "C" + std::to_string(i), "x");
  const auto list = list_asio_drivers();
  // Of 300 valid entries the first 256 are kept, so the last id comes from index 255.
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list.back().id, "asio:C255");
}

TEST(AsioDriverList, SubkeyNameTooLongStopsTheEnumeration) {
  FreshSim f;
  add_driver(f.reg(), "first", "A", "a");
  add_driver(f.reg(), std::string(256, 'n'), "B", "b");  // 256 units plus terminator do not fit
  add_driver(f.reg(), "third", "C", "c");
  const auto list = list_asio_drivers();
  // The walk ends at the name that does not fit. "third" is valid but comes later, so it is lost
  // too; skipping just the long name would give two entries.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "asio:A");
}

TEST(AsioDriverList, FindIgnoresCaseButNotLength) {
  FreshSim f;
  add_driver(f.reg(), "Card", "{ABCD-12}", "Card");
  auto found = find_asio_driver("ASIO:abcd-12");
  ASSERT_TRUE(found.ok());
  // The result carries the id as listed, not the spelling that was searched for.
  EXPECT_EQ(found->id, "asio:ABCD-12");
  auto longer = find_asio_driver("asio:ABCD-123");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error_text(), "This ASIO driver isn't installed on this PC any more.");
}

TEST(AsioDriverList, RegistryTextLimitsAndTerminators) {
  FreshSim f;
  // The limit lies between 511 and 512 units. Text above it reads as absent and is not cut short.
  f.reg().set_string(u"SOFTWARE\\T", u"fits", std::u16string(511, u'x'));
  f.reg().set_string(u"SOFTWARE\\T", u"long", std::u16string(512, u'x'));
  // The explicit length keeps both NULs in the stored value; without it the constructor would stop
  // at the first one.
  f.reg().set_string(u"SOFTWARE\\T", u"nuls", std::u16string(u"abc\0\0", 5));
  f.reg().set_string(u"SOFTWARE\\T", u"lone", std::u16string(u"a") + char16_t(0xD800) + u"b");
  f.reg().set_string(u"SOFTWARE\\T\\Sub", u"v", u"inner");
  auto key = f.reg().open_machine_key(u"SOFTWARE\\T");
  ASSERT_TRUE(key);
  EXPECT_EQ(read_registry_text(*key, "", "fits"), std::string(511, 'x'));
  EXPECT_EQ(read_registry_text(*key, "", "long"), std::nullopt);
  EXPECT_EQ(read_registry_text(*key, "", "nuls"), "abc");
  // An unpaired surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD. The literal is
  // split because the b would otherwise be read as another hex digit.
  EXPECT_EQ(read_registry_text(*key, "", "lone"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(read_registry_text(*key, "Sub", "v"), "inner");
  EXPECT_EQ(read_registry_text(*key, "", "missing"), std::nullopt);
}

TEST(AsioDriverList, AllowedBufferSizes) {
  struct Case {
    AsioBufferSizes sizes;
    std::vector<uint32_t> expected;
  };
  // A step of 1 from 1 to 1000 would give a thousand sizes, but the stepped list ends after 64. A
  // preferred size of 500 lies beyond them and is added as the 65th entry; 10 is already there and
  // is not repeated.
  std::vector<uint32_t> one_to_64;
  for (uint32_t i = 1; i <= 64; ++i) one_to_64.push_back(i);
  auto with_pref = one_to_64;
  with_pref.push_back(500);
  // The sizes read min, max, preferred, granularity. Granularity -1 gives the powers of two in the
  // range, a positive one gives steps from min: 96 to 600 by 96 ends at 576, because 672 is too
  // large. The preferred 200 is off that grid and is sorted in between 192 and 288.
  const Case cases[] = {
      {{64, 2048, 256, -1}, {64, 128, 256, 512, 1024, 2048}},
      {{96, 600, 200, 96}, {96, 192, 200, 288, 384, 480, 576}},
      {{512, 512, 512, 0}, {512}},
      {{32, 32, 32, 0}, {32}},
      {{0, 0, 0, 0}, {1}},
      {{1, 1000, 500, 1}, with_pref},
      {{1, 1000, 10, 1}, one_to_64},
      {{100, 50, 70, -1}, {70}},          // max below min: hi is min
      {{64, 4096, 3000, -1}, {64, 128, 256, 512, 1024, 2048, 3000, 4096}},  // pref outside the powers
      {{8, 64, 16, -2}, {16}},            // other negative granularity: only the preferred size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sizes.min << "/" << c.sizes.max << "/" << c.sizes.preferred << "/"
                                      << c.sizes.granularity);
    EXPECT_EQ(allowed_buffer_sizes(c.sizes), c.expected);
  }
}

TEST(AsioDriverList, DriverText) {
  char full[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no terminator within capacity
  EXPECT_EQ(read_driver_text(full, sizeof full), "abcdefgh");
  const char spaced[16] = "  Name \t";
  EXPECT_EQ(read_driver_text(spaced, sizeof spaced), "Name");
  // 0xC3 opens a two-byte sequence, but y cannot continue it, so just that byte is replaced and y
  // survives.
  const char bad[8] = {'x', char(0xC3), 'y', 0};
  EXPECT_EQ(read_driver_text(bad, sizeof bad), "x\xEF\xBF\xBDy");
}

TEST(AsioDriverList, DetailsFromTheDriver) {
  SimAsioDriverSpec spec;
  spec.name = " Sim Card ";
  spec.inputs = -3;
  // Each output has a name, a sample type and optionally the result of its query. The empty name
  // becomes "Out 2", counted from one although index counts from zero. The failed query drops both
  // "Broken" and type 18, leaving "Out 3" with type -1.
  spec.outputs = {{"Main L", 27}, {"", 8}, {"Broken", 18, -1000}, {"Aux", 16}};
  spec.rate = 44100.0;
  spec.accepted_rates = {48000.0, 96000.0};
  spec.min_buffer = 64, spec.max_buffer = 1024, spec.preferred_buffer = 256, spec.granularity = -1;
  spec.latency_result = -1000;  // the value is kept whatever the call returned
  spec.output_latency = 300;
  FreshSim f;
  f.sim->add_asio_driver("{D1}", spec);
  auto driver = f.sim->create_asio_driver("{d1}");
  ASSERT_TRUE(driver.ok());
  const auto d = query_asio_details(*driver.value());
  EXPECT_EQ(d.driver_name, "Sim Card");
  EXPECT_EQ(d.inputs, 0u);
  ASSERT_EQ(d.outputs.size(), 4u);
  EXPECT_EQ(d.outputs[0].name, "Main L");
  EXPECT_TRUE(d.outputs[0].supported);
  EXPECT_EQ(d.outputs[1].name, "Out 2");
  EXPECT_EQ(d.outputs[1].sample_type, 8);
  EXPECT_FALSE(d.outputs[1].supported);
  EXPECT_EQ(d.outputs[2].name, "Out 3");
  EXPECT_EQ(d.outputs[2].sample_type, -1);
  EXPECT_FALSE(d.outputs[2].supported);
  EXPECT_EQ(d.outputs[3].index, 3u);
  // The current rate is reported as the driver gives it, although 44100 is not among the accepted
  // rates.
  EXPECT_EQ(d.rate, 44100.0);
  EXPECT_EQ(d.rates, (std::vector<uint32_t>{48000, 96000}));
  EXPECT_EQ(d.allowed_buffers, (std::vector<uint32_t>{64, 128, 256, 512, 1024}));
  EXPECT_EQ(d.output_latency, 300);
  EXPECT_FALSE(d.error);
}

TEST(AsioDriverList, DriverThatAnswersNothingGivesDefaults) {
  SimAsioDriverSpec spec;
  spec.name = "";
  spec.channels_result = spec.rate_result = spec.buffer_result = -1000;
  spec.accepted_rates = {};
  spec.output_latency = 0;
  FreshSim f;
  f.sim->add_asio_driver("{D2}", spec);
  auto driver = f.sim->create_asio_driver("{D2}");
  ASSERT_TRUE(driver.ok());
  const auto d = query_asio_details(*driver.value());
  EXPECT_EQ(d.driver_name, "");
  EXPECT_TRUE(d.outputs.empty());
  EXPECT_EQ(d.inputs, 0u);
  EXPECT_EQ(d.rate, 0.0);
  EXPECT_TRUE(d.rates.empty());
  EXPECT_EQ(d.buffer.min, 0);
  EXPECT_EQ(d.buffer.granularity, 0);
  // allowed_buffer_sizes turns four zeros into {1}, so after a failed buffer query the list has to
  // stay empty and not be worked out from the zeroed sizes.
  EXPECT_TRUE(d.allowed_buffers.empty());
}

TEST(AsioDriverList, SampleTypesTheEngineWrites) {
  // Starts at -1, the type a channel gets when its query fails, and runs past both supported
  // blocks so that the gap from 21 to 23 is covered too.
  for (int32_t t = -1; t < 40; ++t) {
    const bool expected = (t >= 16 && t <= 20) || (t >= 24 && t <= 27);
    EXPECT_EQ(asio_sample_type_supported(t), expected) << t;
  }
}

TEST(AsioDetailsCache, ErrorsKeepEarlierFindingsAndLooksReplaceThem) {
  AsioDriverDetails found;
  found.driver_name = "Cached";
  found.rates = {44100, 48000};
  found.outputs = {{"L", 0, 18, true}};
  cache_asio_details("asio:CACHE-1", found);
  note_asio_error("asio:CACHE-1", "It failed.");
  auto after_error = cached_asio_details("asio:CACHE-1");
  ASSERT_TRUE(after_error);
  EXPECT_EQ(after_error->error, "It failed.");
  EXPECT_EQ(after_error->rates, found.rates);
  EXPECT_EQ(after_error->outputs.size(), 1u);

  // Storing a fresh look replaces the whole entry, which clears the error noted before it.
  cache_asio_details("asio:CACHE-1", found);
  EXPECT_FALSE(cached_asio_details("asio:CACHE-1")->error);

  EXPECT_FALSE(cached_asio_details("asio:cache-1"));  // keys are byte for byte
  // An error for an id that was never looked at creates an entry with default details.
  note_asio_error("asio:CACHE-NEW", "Never opened.");
  auto fresh = cached_asio_details("asio:CACHE-NEW");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->error, "Never opened.");
  EXPECT_TRUE(fresh->outputs.empty());
  EXPECT_EQ(fresh->rate, 0.0);
}

TEST(AsioDetailsCache, JsonFormKeepsItsMemberOrder) {
  AsioDriverDetails d;
  d.driver_name = "X";
  d.outputs = {{"L", 0, 19, true}};
  d.rate = 48000.0;
  d.rates = {48000};
  d.buffer = {64, 64, 64, 0};
  d.allowed_buffers = {64};
  d.output_latency = 12;
  d.inputs = 2;
  // Comparing the dumped text makes the member order part of the check. It also fixes that rate is
  // written as a floating-point number, rates as integers, and an absent error as null.
  EXPECT_EQ(asio_details_json(d).dump(),
            R"({"driverName":"X","inputs":2,"outputs":[{"index":0,"name":"L","sampleType":19,"supported":true}],)"
            R"("rate":48000.0,"rates":[48000],"buffer":{"min":64,"max":64,"preferred":64,"granularity":0},)"
            R"("allowedBuffers":[64],"outputLatency":12,"error":null})");
}
