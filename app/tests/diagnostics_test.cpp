/*
 * Pins down the diagnostic report from raw system facts to the file a user saves. The first tests
 * feed hand-made values to the redaction and section builders, and the text tests then render
 * finished JSON into labelled lines followed by the full report. The route tests run the whole
 * path through ExportRig, where a request builds the report, hides the home folder and returns it
 * or writes it where a fake save dialog points. Fakes stand in for the registry, screens, clock
 * and credential store, so expected values can be exact. The report host is set for the whole
 * process, so a rig must set it before a request and clear it before its own members go.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/account/auth.h"
#include "app/desktop/main_window.h"
#include "app/diagnostics/diagnostics_report.h"
#include "app/diagnostics/report_privacy.h"
#include "app/diagnostics/report_text.h"
#include "app/protocol/desktop/diagnostics_routes.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "os/credentials.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/shell_fake.h"
#include "os/system_info.h"
#include "test_folder.h"
#include "vt-midi/service.h"

namespace vt::app {
namespace {

using J = nlohmann::json;
namespace fs = std::filesystem;

// With nothing set in it, this fake offers no short path for a folder, so user_folder_forms can
// draw only on the two paths it is given.
const os::FakeSystemInfo kNoSystem;

// Wraps the text in a JSON string because redaction works on JSON values. The get call throws if
// redaction ever returns something other than a string, which fails the test.
std::string hidden(const std::string& text, const std::vector<std::string>& forms) {
  return redact_report_value(J(text), forms).get<std::string>();
}

TEST(ReportPrivacy, HidesTheUserFolderInEveryCaseOfItsAsciiLetters) {
  const auto forms = user_folder_forms("C:\\Users\\Ann", std::nullopt, kNoSystem);
  ASSERT_EQ(forms, std::vector<std::string>{"C:\\Users\\Ann"});
  // Matching is by substring, not by path component: in C:\Users\Anna\x the first twelve
  // characters match and the last letter of Anna stays behind the marker. The third case holds two
  // paths in one string, so replacement has to go on after the first hit.
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\USERS\\ann\\Music", "%USERPROFILE%\\Music"},
      {"C:\\Users\\Ann", "%USERPROFILE%"},
      {"C:\\Users\\Ann\\a;c:\\users\\ANN\\B", "%USERPROFILE%\\a;%USERPROFILE%\\B"},
      {"C:\\Users\\Anna\\x", "%USERPROFILE%a\\x"},
      {"D:\\Music", "D:\\Music"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(hidden(text, forms), expected) << text;

  // Only ASCII letters fold: Å matches Å alone.
  const auto nordic = user_folder_forms("C:\\Users\\Åsa", std::nullopt, kNoSystem);
  // The lower-case å in the text is a different character from the Å in the folder, so the whole
  // path stays as it was, even though its ASCII letters would have matched.
  EXPECT_EQ(hidden("c:\\users\\åsa\\x", nordic), "c:\\users\\åsa\\x");
  EXPECT_EQ(hidden("c:\\users\\Åsa\\x", nordic), "%USERPROFILE%\\x");

  // A folder that occurs inside the marker still ends, with every original occurrence hidden.
  EXPECT_EQ(hidden("Eve", {"e"}), "%USERPROFILE%v%USERPROFILE%");
  EXPECT_EQ(hidden("", {"e"}), "");
}

TEST(ReportPrivacy, UserFolderForms) {
  os::FakeSystemInfo system;
  system.short_paths = {{"C:\\Users\\Annabelle Long", "C:\\Users\\ANNABE~1"}, {"C:\\Users\\Ann", "c:\\users\\ANN"}};
  using Forms = std::vector<std::string>;
  // The order is the long path first and its short form second. Once a distinct short form exists,
  // HOME is not added, so /home/ann is absent from the result.
  EXPECT_EQ(user_folder_forms("C:\\Users\\Annabelle Long", "/home/ann", system),
            (Forms{"C:\\Users\\Annabelle Long", "C:\\Users\\ANNABE~1"}));
  EXPECT_EQ(hidden("C:\\Users\\ANNABE~1\\Music", user_folder_forms("C:\\Users\\Annabelle Long", {}, system)),
            "%USERPROFILE%\\Music");
  // A short form that differs only in case is no second form; HOME takes its place.
  EXPECT_EQ(user_folder_forms("C:\\Users\\Ann", "/home/ann", system), (Forms{"C:\\Users\\Ann", "/home/ann"}));
  // HOME loses its trailing slash and is then compared without regard to ASCII case, so /HOME/ann/
  // counts as a duplicate of /home/ann and adds nothing.
  EXPECT_EQ(user_folder_forms("/home/ann", "/HOME/ann/", kNoSystem), (Forms{"/home/ann"}));
  EXPECT_EQ(user_folder_forms(std::nullopt, "/home/ann/", kNoSystem), (Forms{"/home/ann"}));
  // An empty folder or a bare root must give no form. If "/" became one, every separator in every
  // path of the report would turn into the marker.
  EXPECT_EQ(user_folder_forms("", "/", kNoSystem), Forms{});
  // These two bytes are not valid UTF-8, and a folder that cannot be read as text gives no form at
  // all.
  EXPECT_EQ(user_folder_forms("\xff\xfe", std::nullopt, kNoSystem), Forms{});
  EXPECT_EQ(user_folder_forms(std::nullopt, std::nullopt, kNoSystem), Forms{});

  const auto home = user_folder_forms(std::nullopt, "/home/ann", kNoSystem);
  EXPECT_EQ(hidden("/home/ann/Music", home), "%USERPROFILE%/Music");
  EXPECT_EQ(hidden("/home/ann/Music", user_folder_forms(std::nullopt, "/", kNoSystem)), "/home/ann/Music");
}

TEST(ReportPrivacy, DropsPrivateMembersAtAnyDepthAndKeepsTheRest) {
  // Member names are compared exactly, case included, so token goes and Token stays. The walk
  // passes through arrays to reach the object inside.
  EXPECT_EQ(redact_report_value(J::parse(R"({"a":[{"token":1,"Token":2}]})"), {}), J::parse(R"({"a":[{"Token":2}]})"));
  // The near misses tokens, accesstoken and userName show that neither part of a name nor another
  // case is enough to drop a member. Folder hiding applies to values only: the member whose name
  // is the user folder keeps that name while its value is rewritten. An object that loses its last
  // member stays as an empty object.
  const J report = J::parse(R"({
    "user": {"name": "x"}, "grant": "g", "refreshToken": "r",
    "list": [{"email": "a@b", "accessToken": "t", "serialTail": "99", "username": "ann", "keep": [1, true, null, 2.5]},
             "C:\\Users\\Ann\\x", 7],
    "tokens": 1, "accesstoken": 2, "userName": 3,
    "C:\\Users\\Ann": "C:\\Users\\Ann\\y",
    "only": {"token": "t"}
  })");
  const J expected = J::parse(R"({
    "list": [{"keep": [1, true, null, 2.5]}, "%USERPROFILE%\\x", 7],
    "tokens": 1, "accesstoken": 2, "userName": 3,
    "C:\\Users\\Ann": "%USERPROFILE%\\y",
    "only": {}
  })");
  EXPECT_EQ(redact_report_value(report, {"C:\\Users\\Ann"}), expected);
}

TEST(DiagnosticsReport, WindowsVersionFromTheRegistry) {
  struct Case {
    std::map<std::string, os::RegistryValue, std::less<>> values;
    J expected;
  };
  // One character over the limit: a 256-character product name is reported as null, while the
  // 255-character one in the cases below is kept whole.
  const std::string long_name(256, 'W');
  // From build 22000 on, the first "Windows 10" in the product name becomes "Windows 11"; 21999
  // keeps the name, and a second occurrence is left alone. The build text must be a whole decimal
  // number that fits 32 bits, with a leading plus allowed. So 4294967295 passes, while 4294967296,
  // -1, a lone plus and 2263l, which ends in a letter, all count as 0. UBR counts only as a
  // number: the string "7" gives .0, as a missing value does.
  const Case cases[] = {
      {{{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "22631"}, {"UBR", uint32_t(4602)}},
       {{"arch", "x86_64"}, {"build", "22631.4602"}, {"product", "Windows 11 Pro"}, {"version", nullptr}}},
      {{{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "22000"}, {"DisplayVersion", "21H2"}},
       {{"arch", "x86_64"}, {"build", "22000.0"}, {"product", "Windows 11 Pro"}, {"version", "21H2"}}},
      {{{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "21999"}, {"UBR", uint32_t(1)}},
       {{"arch", "x86_64"}, {"build", "21999.1"}, {"product", "Windows 10 Pro"}, {"version", nullptr}}},
      {{{"ProductName", "Windows 10 on Windows 10"}, {"CurrentBuildNumber", "+22631"}},
       {{"arch", "x86_64"}, {"build", "22631.0"}, {"product", "Windows 11 on Windows 10"}, {"version", nullptr}}},
      {{{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "2263l"}, {"UBR", uint32_t(4602)}},
       {{"arch", "x86_64"}, {"build", "0.4602"}, {"product", "Windows 10 Pro"}, {"version", nullptr}}},
      {{{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "4294967296"}},
       {{"arch", "x86_64"}, {"build", "0.0"}, {"product", "Windows 10 Pro"}, {"version", nullptr}}},
      {{{"CurrentBuildNumber", "4294967295"}, {"UBR", "7"}},
       {{"arch", "x86_64"}, {"build", "4294967295.0"}, {"product", nullptr}, {"version", nullptr}}},
      {{{"CurrentBuildNumber", "-1"}, {"ProductName", long_name}, {"DisplayVersion", os::OtherRegistryValue{}}},
       {{"arch", "x86_64"}, {"build", "0.0"}, {"product", nullptr}, {"version", nullptr}}},
      {{{"CurrentBuildNumber", "+"}, {"ProductName", std::string(255, 'W')}},
       {{"arch", "x86_64"}, {"build", "0.0"}, {"product", std::string(255, 'W')}, {"version", nullptr}}},
      {{}, {{"arch", "x86_64"}, {"build", "0.0"}, {"product", nullptr}, {"version", nullptr}}},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps one case's registry values from filling in what the next one
    // leaves out on purpose.
    os::FakeSystemInfo system;
    system.values = c.values;
    EXPECT_EQ(windows_section(system), c.expected) << c.expected.dump();
  }
}

// On Linux the section names the distribution and the kernel's release.
TEST(DiagnosticsReport, LinuxSystemFromOsRelease) {
  // Covers both quote styles, a bare value, and backslash escapes inside double quotes. Four lines
  // must leave no entry: the comment, the lower-case key, the empty key and the value whose quote
  // is never closed.
  const auto fields = os::parse_os_release(
      "# a comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION=\"12 (bookworm)\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n"
      "\n"
      "lower=skipped\n"
      "=skipped\n"
      "OPEN=\"never closed\n"
      "EMPTY=\n");
  // EMPTY is kept with an empty string, so a key that is present without a value can still be told
  // from one that is absent.
  EXPECT_EQ(fields, (std::map<std::string, std::string, std::less<>>{{"NAME", "Debian GNU/Linux"},
                                                                    {"VERSION", "12 (bookworm)"},
                                                                    {"VERSION_ID", "12"},
                                                                    {"ID", "debian"},
                                                                    {"PRETTY_NAME", "Say \"hi\" $HOME"},
                                                                    {"EMPTY", ""}}));
  struct Case {
    const char* os_release;
    std::optional<std::string> kernel;
    J expected;
  };
  // VERSION wins over VERSION_ID when both are there, and VERSION_ID serves when it is alone.
  // Without NAME the product is plain Linux, and without a kernel release the build is 0.0.
  // BUILD_ID does not stand in for either the build or the version.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nVERSION_ID=\"12\"\n", "6.1.0-18-amd64",
       {{"arch", "x86_64"}, {"build", "6.1.0-18-amd64"}, {"product", "Debian GNU/Linux"}, {"version", "12 (bookworm)"}}},
      {"NAME=Fedora\nVERSION_ID=40\n", "6.8.5",
       {{"arch", "x86_64"}, {"build", "6.8.5"}, {"product", "Fedora"}, {"version", "40"}}},
      {"ID=arch\nBUILD_ID=rolling\n", std::nullopt,
       {{"arch", "x86_64"}, {"build", "0.0"}, {"product", "Linux"}, {"version", nullptr}}},
  };
  for (const Case& c : cases) {
    os::FakeSystemInfo system;
    // A release set on the fake takes the place of registry values, so the same section builder
    // gives the same four members on Linux.
    system.release = os::system_release_from(os::parse_os_release(c.os_release), c.kernel);
    EXPECT_EQ(windows_section(system), c.expected) << c.os_release;
  }
  // The machine's own: its kernel's release in place of a Windows build.
  const J own = windows_section(os::host_system_info());
  EXPECT_TRUE(own["product"].is_string()) << own.dump();
  // The kernel ends this file with a newline, which the loop below strips because the report's
  // build value carries none.
  std::string kernel = os::read_file("/proc/sys/kernel/osrelease").value_or("");
  while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  EXPECT_EQ(own["build"], kernel);
}

TEST(DiagnosticsReport, DatesAndInstallationId) {
  // A time before 1970 is shown as the first day of 1970, not as an earlier date. 1773100740 is
  // 23:59 UTC on 9 March 2026, so a shift of one minute would show the next day. The last two
  // dates check a leap day and the end of 2100, which is not a leap year although it divides by
  // four.
  const std::pair<int64_t, const char*> dates[] = {
      {0, "1 January 1970"},          {-86400 * 400, "1 January 1970"}, {1773100740, "9 March 2026"},
      {1709208000, "29 February 2024"}, {4133894400, "31 December 2100"},
  };
  for (auto [seconds, text] : dates) EXPECT_EQ(report_date_text(seconds), text) << seconds;
  EXPECT_EQ(diagnostics_file_name(1773100740), "Vantz Tolve DJ diagnostics 9 March 2026.txt");

  // At most eight characters are shown, and the ellipsis is added whatever the length, so even an
  // empty id gives one.
  EXPECT_EQ(installation_id_text("0123456789ab"), "01234567\u2026");
  EXPECT_EQ(installation_id_text("abc"), "abc\u2026");
  EXPECT_EQ(installation_id_text(""), "\u2026");
  // The cut counts characters, not bytes: nine two-byte letters become eight, which is 16 bytes. A
  // cut at eight bytes would keep only four of them.
  EXPECT_EQ(installation_id_text("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
}

os::Monitor monitor(uint32_t w, uint32_t h, double scale) {
  os::Monitor m;
  m.size = {w, h};
  m.work_size = {w, h};
  m.scale = scale;
  return m;
}

TEST(DiagnosticsReport, DisplayFromTheMainWindow) {
  os::FakeSystemInfo system;
  AppHandle app;
  // An app without a shell still gets a complete section. Screens are an empty array rather than
  // null, so readers can count them without a check.
  EXPECT_EQ(display_section(app, system),
            (J{{"dpiAwareness", "unknown"}, {"monitors", J::array()}, {"windowScale", nullptr}}));

  os::FakeShell shell;
  app.shell = &shell;
  shell.set_monitors({monitor(2560, 1440, 1.5), monitor(1920, 1080, std::nan(""))});
  system.awareness = 2;
  // The shell has two screens, but they are not listed until a main window exists. DPI awareness
  // comes from the system and is known without the window.
  EXPECT_EQ(display_section(app, system),
            (J{{"dpiAwareness", "per-monitor"}, {"monitors", J::array()}, {"windowScale", nullptr}}));

  os::WindowOptions options;
  options.label = kMainWindowLabel;
  ASSERT_TRUE(shell.build_window(options).ok());
  auto main = shell.fake_window(kMainWindowLabel);
  main->set_scale_factor(2.0);
  system.awareness = 1;
  // The second screen's scale is NaN, which JSON cannot hold, so it is reported as null while the
  // screen's size is still given.
  EXPECT_EQ(display_section(app, system),
            J::parse(R"({"dpiAwareness": "system", "windowScale": 2.0, "monitors": [
              {"scale": 1.5, "size": "2560\u00d71440"}, {"scale": null, "size": "1920\u00d71080"}]})"));

  shell.fail_monitors(true);
  // An infinite window scale is turned into null just as NaN is for a screen.
  main->set_scale_factor(std::numeric_limits<double>::infinity());
  system.awareness = 0;
  EXPECT_EQ(display_section(app, system),
            (J{{"dpiAwareness", "unaware"}, {"monitors", J::array()}, {"windowScale", nullptr}}));
  shell.fail_monitors(false);
  main->fail_questions(true);
  system.awareness = 3;
  // The questions fail independently: a window that cannot tell its scale leaves windowScale null,
  // yet both screens are still listed. Awareness 3 is outside the three known values 0, 1 and 2
  // and reads as unknown.
  const J failed_scale = display_section(app, system);
  EXPECT_EQ(failed_scale["windowScale"], nullptr);
  EXPECT_EQ(failed_scale["monitors"].size(), 2u);
  EXPECT_EQ(failed_scale["dpiAwareness"], "unknown");
}

TEST(DiagnosticsReport, AudioCopiesMemberByMember) {
  // The second output has a number where the stats object belongs, and the third is no object at
  // all. Neither may throw or be skipped.
  const J status = J::parse(R"({
    "state": "running", "message": null, "warning": "w", "config": {"nativeDecks": 4, "preset": "club"},
    "outputs": [
      {"roles": ["master"], "driver": "ALSA", "deviceName": "USB", "formatLabel": "48 kHz", "plan": {"rate": 48000,
       "bufferFrames": 256}, "bufferMs": 5.3, "estimatedLatencyMs": 10.6, "stats": {"dropouts": 2}, "master": [0, 1],
       "cue": null},
      {"roles": ["cue"], "driver": "ALSA", "deviceName": "Phones", "bufferMs": 4, "stats": 3},
      7
    ]})");
  const J audio = audio_section(status);
  EXPECT_EQ(audio["state"], "running");
  EXPECT_EQ(audio["warning"], "w");
  EXPECT_EQ(audio["message"], nullptr);
  EXPECT_EQ(audio["nativeDecks"], 4);
  EXPECT_EQ(audio["preset"], "club");
  ASSERT_EQ(audio["outputs"].size(), 3u);
  // Nested members are lifted to one flat level: plan.rate becomes sampleRate and stats.dropouts
  // becomes dropouts. deviceName, formatLabel and estimatedLatencyMs get shorter names on the way.
  EXPECT_EQ(audio["outputs"][0],
            J::parse(R"({"roles": ["master"], "driver": "ALSA", "device": "USB", "format": "48 kHz", "sampleRate": 48000,
              "bufferFrames": 256, "bufferMs": 5.3, "latencyMs": 10.6, "dropouts": 2, "master": [0, 1], "cue": null})"));
  EXPECT_EQ(audio["outputs"][1],
            J::parse(R"({"roles": ["cue"], "driver": "ALSA", "device": "Phones", "format": null, "sampleRate": null,
              "bufferFrames": null, "bufferMs": 4, "latencyMs": null, "dropouts": null, "master": null, "cue": null})"));
  // Even an output that is only a number gets an entry with all eleven members, each null, so the
  // report's outputs keep the count and order of the status.
  EXPECT_EQ(audio["outputs"][2].size(), 11u);
  for (const auto& [key, value] : audio["outputs"][2].items()) EXPECT_TRUE(value.is_null()) << key;

  // Null means the outputs are unknown, because the member is missing or not an array. An empty
  // array is kept as it is and means that there are none.
  EXPECT_EQ(audio_section(J::parse(R"({"state": "idle"})"))["outputs"], nullptr);
  EXPECT_EQ(audio_section(J::parse(R"({"outputs": {}})"))["outputs"], nullptr);
  EXPECT_EQ(audio_section(J::parse(R"({"outputs": []})"))["outputs"], J::array());
  const J from_null = audio_section(nullptr);
  for (const auto& [key, value] : from_null.items()) EXPECT_TRUE(value.is_null()) << key;
  EXPECT_EQ(audio_section(J::parse(R"({"config": 3})"))["preset"], nullptr);
}

TEST(DiagnosticsReport, ControllerAndLibraryEntries) {
  midi::MidiPortSnapshot port;
  port.name = "PIONEER DDJ-SB3 MIDI 1";
  port.manufacturer = "Pioneer";
  port.direction = midi::MidiDirection::output;
  port.state = midi::MidiPortState::Busy;
  port.usbVid = "2b73";
  port.usbPid = "0039";
  EXPECT_EQ(controller_report_entry(port), (J{{"direction", "output"}, {"maker", "Pioneer"},
                                              {"name", "PIONEER DDJ-SB3 MIDI 1"}, {"state", "busy"},
                                              {"support", "Core Verified"}, {"usb", "2b73:0039"}}));
  // A vendor id alone still gives a usb value, with nothing after the colon. The reverse, a
  // product id without its vendor, gives null further down.
  port.usbPid.reset();
  port.direction = midi::MidiDirection::input;
  port.name = "Keys";
  const J vid_only = controller_report_entry(port);
  EXPECT_EQ(vid_only["usb"], "2b73:");
  EXPECT_EQ(vid_only["direction"], "input");
  // The port still has its maker and vendor id here, so those two alone do not earn the Core
  // Verified label.
  EXPECT_EQ(vid_only["support"], "Generic MIDI");
  port.usbVid.reset();
  port.usbPid = "0039";
  EXPECT_EQ(controller_report_entry(port)["usb"], nullptr);

  // A null folder entry is kept as an entry of nulls, and the folder's id is left out. The two
  // song counts come from different places: trackCount for a folder and tracks.total for the whole
  // library.
  const J library = library_section(J::parse(R"({"folders": [{"path": "/m", "available": true, "trackCount": 3,
    "id": 1}, null], "tracks": {"total": 9}, "scan": {"state": "idle"}})"));
  EXPECT_EQ(library, J::parse(R"({"folders": [{"path": "/m", "available": true, "songs": 3},
    {"path": null, "available": null, "songs": null}], "songs": 9, "scan": "idle"})"));
  EXPECT_EQ(library_section(J::parse(R"({"folders": "x", "tracks": []})")),
            (J{{"folders", nullptr}, {"songs", nullptr}, {"scan", nullptr}}));
}

// The text must never depend on a complete report. Missing values print as a dash, while a missing
// list prints as 0 screens or as none, and the JSON part still follows.
TEST(DiagnosticsText, NullReportGivesEveryLine) {
  const std::string expected =
      "Vantz Tolve DJ: diagnostic report\n"
      "(This report carries no sign-in tokens, no e-mail address and no user name; your user folder is shown as "
      "\"%USERPROFILE%\".)\n"
      "\n"
      "Generated             —\n"
      "App version           — (—)\n"
      "System                — — (build —, —)\n"
      "Display               DPI — · 0 screen(s)\n"
      "Audio                 —\n"
      "Controllers           none\n"
      "Connection            — · offline · signed in: —\n"
      "Library               — songs · scan —\n"
      "\n"
      "Full report (JSON):\n"
      "null\n";
  EXPECT_EQ(diagnostics_report_text(nullptr), expected);
  // Only the first 100 bytes are compared, which is the title and the start of the privacy note,
  // since the JSON part of the two reports differs.
  EXPECT_EQ(diagnostics_report_text(J::array({1})).substr(0, 100), expected.substr(0, 100));
}

// Finds a summary line by its label. The newline in front keeps the label from matching in the
// middle of a line, so neither the very first line nor an indented one can be found. The search
// for the end starts one past that newline, and a last line without a newline runs to the end of
// the text. An unknown label gives an empty string.
std::string line_of(const std::string& text, const std::string& label) {
  size_t at = text.find("\n" + label + " ");
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

TEST(DiagnosticsText, SummaryLinesAndTheJsonPart) {
  const J report = J::parse(R"({
    "generated": "9 March 2026",
    "app": {"version": "1.0.11", "build": "release"},
    "windows": {"product": null, "version": null, "build": "0.0", "arch": "x86_64"},
    "display": {"dpiAwareness": "unknown", "monitors": [{}, {}]},
    "audio": {"state": "running", "outputs": [
      {"device": "USB", "driver": "ALSA", "sampleRate": 48000, "bufferFrames": 256, "bufferMs": 5.5,
       "latencyMs": 11, "dropouts": 0},
      "odd"]},
    "controllers": [{"name": "DDJ", "direction": "input", "support": "Core Verified"},
                    {"name": "DDJ", "direction": "output", "support": "Core Verified"},
                    {"direction": "input", "support": "Generic MIDI"}, 5],
    "api": {"site": "https://vantztolve.com", "online": "true", "signedIn": false},
    "library": {"songs": 12, "scan": ""},
    "z": "tab\tbell\u0001é"
  })");
  const std::string text = diagnostics_report_text(report);
  EXPECT_EQ(line_of(text, "Generated"), "Generated             9 March 2026");
  EXPECT_EQ(line_of(text, "System"), "System                — — (build 0.0, x86_64)");
  EXPECT_EQ(line_of(text, "Display"), "Display               DPI unknown · 2 screen(s)");
  // Outputs are indented and sit between the Audio line and Controllers, one line each in array
  // order. The string "odd" has no members to read, so its line is made of dashes with the units
  // left in place.
  EXPECT_NE(text.find("\n  Output              USB · ALSA · 48000 Hz · buffer 256 frames (5.5 ms) · latency 11 ms · "
                      "dropouts 0\n  Output              — · — · — Hz · buffer — frames (— ms) · latency — ms · "
                      "dropouts —\nControllers"),
            std::string::npos)
      << text;
  // Entries with the direction output are left out, so a device with both ports is named once. The
  // number 5 has no direction and still appears, with dashes for its name and support.
  EXPECT_EQ(line_of(text, "Controllers"), "Controllers           DDJ (Core Verified), — (Generic MIDI), — (—)");
  // Only the boolean true counts as online; the string "true" reads as offline. The signed-in
  // value is printed as it stands.
  EXPECT_EQ(line_of(text, "Connection"), "Connection            https://vantztolve.com · offline · signed in: false");
  // An empty string is a value and prints as nothing, which leaves the trailing space. The dash is
  // for missing values only.
  EXPECT_EQ(line_of(text, "Library"), "Library               12 songs · scan ");
  // In the JSON part control characters are escaped while é stays readable. Members come out in
  // alphabetical order with two spaces of indent, so z is last here and api first below, whatever
  // the order of the input.
  EXPECT_NE(text.find("\n  \"z\": \"tab\\tbell\\u0001é\"\n}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("{\n  \"api\": {\n    \"online\": \"true\",\n"), std::string::npos) << text;

  const J outputs_only = {{"controllers", J::array({J{{"direction", "output"}, {"name", "x"}}})},
                          {"api", {{"online", true}}}, {"bad", "\xff"}};
  const std::string other = diagnostics_report_text(outputs_only);
  EXPECT_EQ(line_of(other, "Controllers"), "Controllers           none");
  EXPECT_EQ(line_of(other, "Connection"), "Connection            — · online · signed in: —");
  // The stray byte is replaced by U+FFFD. By default nlohmann's dump throws on invalid UTF-8, and
  // one bad name would then cost the whole report.
  EXPECT_NE(other.find("\"bad\": \"\xef\xbf\xbd\""), std::string::npos) << other;

  // Containers become compact JSON with sorted keys, while a string is given bare, without quotes.
  EXPECT_EQ(report_value_text(J::parse(R"({"b":[1,2.5,"x"],"a":true})")), R"({"a":true,"b":[1,2.5,"x"]})");
  EXPECT_EQ(report_value_text(""), "");
}

// An app with its state in a temporary folder, a running fake shell and a fixed report host, ready
// to take desktop requests.
struct ExportRig {
  test::TestFolder dir;
  os::FakeShell& shell = *new os::FakeShell;  // dialog answers may land after a test ends
  AppHandle app;
  os::FakeSystemInfo system;

  ExportRig() {
    auto built = AppState::create(dir.path(), std::make_unique<os::MemoryCredentialStore>());
    // Fatal assertions return from the function and cannot be used in a constructor, so a failed
    // create is only recorded here and leaves app.state null.
    EXPECT_TRUE(built.ok()) << built.error_text();
    if (built) app.state = std::shared_ptr<AppState>(std::move(*built));
    app.shell = &shell;
    shell.start_loop();
    ReportHost host;
    host.system = &system;
    // Fixed so that the date in the report and in the suggested file name is 9 March 2026 on every
    // run.
    host.unix_seconds = [] { return int64_t(1773100740); };
    // The real home folder is used, so the route tests can look for a path that could truly leak
    // into the report. The lambda keeps its own copy, as it is called after this constructor has
    // returned.
    const std::string home = os::home_dir().string();
    host.env = [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    set_report_host(host);
  }
  ~ExportRig() {
    // The host holds a pointer to this rig's system. The destructor body runs before the members
    // are destroyed, so the pointer is dropped while it is still valid.
    set_report_host(std::nullopt);
    shell.end_loop();
  }

  std::pair<int, J> call(const std::string& method, const std::string& path) {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + path;
    auto answer = handle_desktop_api(app, std::move(r));
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so a test
    // fails on its own checks instead of on a throw.
    return {answer.status, J::parse(answer.body, nullptr, false)};
  }
};

TEST(DiagnosticsRoutes, ReportAndTextHoldNoPrivatePath) {
  ExportRig rig;
  auto [status, answer] = rig.call("GET", "/__desktop/diagnostics");
  ASSERT_EQ(status, 200);
  const J& report = answer["report"];
  ASSERT_TRUE(report.is_object());
  // Together with the loop over fifteen names, this shows that the report has exactly those
  // sections. A new section has to be added in both places.
  EXPECT_EQ(report.size(), 15u);
  for (const char* section : {"generated", "app", "windows", "display", "audio", "controllers", "api", "library", "cloud",
                              "stems", "recording", "updates", "power", "lastSession", "prefs"})
    EXPECT_TRUE(report.contains(section)) << section;
  EXPECT_EQ(report["generated"], "9 March 2026");
  EXPECT_EQ(report["app"]["name"], "Vantz Tolve DJ");
  EXPECT_EQ(report["windows"], J::parse(R"({"arch":"x86_64","build":"0.0","product":null,"version":null})"));
  EXPECT_EQ(report["display"]["monitors"], J::array());
  EXPECT_EQ(report["api"]["signedIn"], false);
  EXPECT_TRUE(report["updates"].is_object());
  EXPECT_TRUE(report["power"].is_object());
  EXPECT_TRUE(report["cloud"]["kept"].is_object());
  const std::string text = answer["text"].get<std::string>();
  // The text is rendered from the same redacted report that is returned beside it, so the two
  // cannot disagree about what was hidden.
  EXPECT_EQ(text, diagnostics_report_text(report));
  const std::string home = os::home_dir().string();
  EXPECT_EQ(report.dump().find(home), std::string::npos);
  EXPECT_EQ(text.find(home), std::string::npos);
}

// Without a secret store that takes the token, the sign-in lasts for the run,
// and the report says so as the sign-in routes do.
TEST(DiagnosticsRoutes, ASignInForTheSessionCounts) {
  ExportRig rig;
  // Has to come before store_session, so that the tokens can live only in memory when the report
  // asks about the sign-in.
  static_cast<os::MemoryCredentialStore&>(*rig.app.state->credentials).fail_writes("no Secret Service");
  store_session(*rig.app.state->web, "access", "refresh");
  auto [status, answer] = rig.call("GET", "/__desktop/diagnostics");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["report"]["api"]["signedIn"], true);
  EXPECT_NE(answer["text"].get<std::string>().find(" · signed in: true\n"), std::string::npos) << answer["text"];
}

TEST(DiagnosticsRoutes, ExportWritesWhereTheDialogSays) {
  ExportRig rig;
  // The dialog is owned by the main window, which the owner label below checks, so the window is
  // built first.
  ASSERT_TRUE(rig.shell.build_window(main_window_options("vantztolve://localhost/", rig.app)).ok());

  // No answer has been set yet, and the fake dialog then counts as cancelled. That is an ordinary
  // outcome with status 200, not an error.
  auto [cancelled_status, cancelled] = rig.call("POST", "/__desktop/diagnostics/export");
  EXPECT_EQ(cancelled_status, 200);
  EXPECT_EQ(cancelled, (J{{"cancelled", true}}));
  auto asked = rig.shell.save_dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Save the diagnostic report");
  EXPECT_EQ(asked[0].file_name, "Vantz Tolve DJ diagnostics 9 March 2026.txt");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "Text file");
  EXPECT_EQ(asked[0].filters[0].extensions, std::vector<std::string>{"txt"});
  EXPECT_EQ(asked[0].owner_label, kMainWindowLabel);

  const fs::path file = rig.dir / "report.txt";
  // The old file is long on purpose: a write that did not replace it whole would leave a tail of
  // x, and the checks on the size and the last two characters would fail.
  rig.dir.write("report.txt", std::string(100000, 'x'));
  rig.shell.answer_save_dialogs(file);
  auto [saved_status, saved] = rig.call("POST", "/__desktop/diagnostics/export");
  EXPECT_EQ(saved_status, 200) << saved.dump();
  EXPECT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["file"], file.string());
  const std::string written = os::read_file(file).value_or("");
  EXPECT_EQ(saved["bytes"], written.size());
  EXPECT_TRUE(written.starts_with("Vantz Tolve DJ: diagnostic report\n")) << written.substr(0, 200);
  EXPECT_NE(written.find("\nFull report (JSON):\n{\n"), std::string::npos);
  EXPECT_TRUE(written.ends_with("}\n"));

  // The parent folder does not exist. The export must answer 409 with a readable reason and must
  // not create the folder.
  rig.shell.answer_save_dialogs(rig.dir / "missing" / "report.txt");
  auto [refused_status, refused] = rig.call("POST", "/__desktop/diagnostics/export");
  EXPECT_EQ(refused_status, 409);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("The report couldn't be saved there: ")) << refused;
  EXPECT_FALSE(fs::exists(rig.dir / "missing"));
}

// The dialog opens in the user's Documents folder, else in the home folder,
// never in the program's working folder.
TEST(DiagnosticsRoutes, ExportDialogStartsInTheUsersFolder) {
  ExportRig rig;
  // Copies the value into a string, because the pointer from getenv may no longer hold once setenv
  // changes the same variable.
  const auto keep = [](const char* name) {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const std::optional<std::string> home = keep("HOME"), config = keep("XDG_CONFIG_HOME");
  setenv("HOME", rig.dir.path().c_str(), 1);
  // By the XDG rules configuration is then looked up under $HOME/.config, which now lies in the
  // test folder, so the real user's folder settings play no part.
  unsetenv("XDG_CONFIG_HOME");
  // The order matters: the first round has no Documents folder and expects the home folder, and
  // the second creates it. The shell keeps every dialog it was asked for, so the newest one is at
  // the back.
  for (bool documents : {false, true}) {
    if (documents) fs::create_directories(rig.dir / "Documents");
    rig.call("POST", "/__desktop/diagnostics/export");
    auto asked = rig.shell.save_dialogs();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().start_folder, documents ? rig.dir / "Documents" : rig.dir.path()) << documents;
  }
  // Puts the environment back for later tests. A variable that was absent is removed again, since
  // an empty value is not the same as none.
  for (const auto& [name, value] : {std::pair{"HOME", home}, std::pair{"XDG_CONFIG_HOME", config}}) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
}

}  // namespace
}  // namespace vt::app
