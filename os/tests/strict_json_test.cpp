/*
 * Pins down how strict JSON is read against a schema: what is accepted, what fills the gaps and
 * the exact text of each refusal. Schemas are built from small Type values, and read_strict checks
 * raw bytes against one, giving errors with line and column. The other path parses first with
 * parse_json and then checks the value with read_strict_value, whose errors carry no position and
 * in places read differently. The tests share three constant schemas, of which kSettings contains
 * kRoute.
 */
#include <gtest/gtest.h>

#include <string>

#include "os/strict_json.h"

using nlohmann::json;
using namespace vt::os::json_schema;

namespace {

// The third argument of field is the value used when the key is missing, so an empty object reads
// as true for both.
const Type kPrefs = record("Prefs", {
                                        field("keepAwake", boolean(), true),
                                        field("notifications", boolean(), true),
                                    });

// A required key has no default and its absence is an error. An absent optional one reads as null.
const Type kRoute = record("Route", {
                                        required("device", string()),
                                        required("channels", array_of(u16(), 2)),
                                        optional("name", string()),
                                    });

// Must come after kRoute, which it uses while being built, since constants in one file are
// initialized from top to bottom. Only n is required, so most rows below carry it. The number of
// fields shows up in an error text ("with 8 elements"), so adding one changes that text.
const Type kSettings = record("Settings", {
                                              required("n", u32()),
                                              field("big", u64(), 0),
                                              field("signed", i64(), 0),
                                              field("ratio", f64(), 1.0),
                                              field("preset", one_of({"safe", "balanced", "lowLatency", "custom"}),
                                                    "balanced"),
                                              field("route", nullable(kRoute), nullptr),
                                              field("tags", list_of(string()), json::array()),
                                              field("extra", any(), nullptr),
                                          });

// One input that must be refused. The type is held by pointer, so the schema has to outlive the
// table.
struct Refusal {
  const char* name;
  const Type* type;
  std::string bytes;
  std::string text;
};

}  // namespace

// The texts are compared whole, so any change to wording, quoting or position fails here. When
// several things are wrong, the first one met is reported: a bad nested route comes before the
// missing n of the record around it.
TEST(StrictJson, RefusalsReadAsTheirTexts) {
  // Accepts every kind of value, so the rows using it can fail only on syntax.
  const Type anyv = any();
  // Columns count bytes from 1, and a line break starts the next line at column 0. A value of the
  // wrong type is reported at its last byte: in {"keepAwake":"no"} the string takes columns 14 to
  // 17, so the error says 17. Trailing text is reported at its first character: the x in "{} x" is
  // column 4.
  const Refusal cases[] = {
      {"empty", &kPrefs, "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", &kPrefs, " \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {"byte-order mark", &kPrefs, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing text", &kPrefs, "{} x", "trailing characters at line 1 column 4"},
      {"two values", &anyv, "1 2", "trailing characters at line 1 column 3"},
      {"duplicate key", &kPrefs, R"({"keepAwake":false,"keepAwake":false})",
       "duplicate field `keepAwake` at line 1 column 30"},
      {"string for a flag", &kPrefs, R"({"keepAwake":"no"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 17"},
      {"float for a flag", &kPrefs, R"({"keepAwake":1.5})",
       "invalid type: floating point `1.5`, expected a boolean at line 1 column 16"},
      {"null record", &kPrefs, "null", "invalid type: null, expected struct Prefs at line 1 column 4"},
      {"number record", &kPrefs, "7", "invalid type: integer `7`, expected struct Prefs at line 1 column 1"},
      {"too many array values", &kPrefs, "[true,true,true]", "trailing characters at line 1 column 12"},
      {"trailing comma in object", &kPrefs, R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"trailing comma in array", &anyv, "[1,]", "trailing comma at line 1 column 4"},
      {"bad literal", &kPrefs, R"({"keepAwake":tru})", "expected ident at line 1 column 17"},
      {"cut literal", &anyv, "fals", "EOF while parsing a value at line 1 column 4"},
      {"unknown key, broken value", &kPrefs, R"({"x":[1,2})", "expected `,` or `]` at line 1 column 10"},
      {"key not a string", &anyv, "{1:2}", "key must be a string at line 1 column 2"},
      {"missing colon", &anyv, R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"cut object", &anyv, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"cut list", &anyv, "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"cut string", &anyv, "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"control character", &anyv, "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad escape", &anyv, R"("\q")", "invalid escape at line 1 column 3"},
      {"invalid UTF-8", &anyv, "\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"leading zero", &anyv, "01", "invalid number at line 1 column 2"},
      {"bare minus", &anyv, "-x", "invalid number at line 1 column 2"},
      {"huge float", &anyv, "1e400", "number out of range at line 1 column 5"},
      {"missing required key", &kSettings, "{}", "missing field `n` at line 1 column 2"},
      {"float for an integer", &kSettings, R"({"n":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {"whole float for an integer", &kSettings, R"({"n":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {"exponent for an integer", &kSettings, R"({"n":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {"negative unsigned", &kSettings, R"({"n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {"negative zero", &kSettings, R"({"n":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {"too large for u32", &kSettings, R"({"n":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"too large for i64", &kSettings, R"({"n":1,"signed":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {"past u64 reads as float", &kSettings, R"({"n":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 25"},
      {"position on a later line", &kSettings, "{\n  \"n\": true\n}",
       "invalid type: boolean `true`, expected u32 at line 2 column 11"},
      {"unknown variant", &kSettings, R"({"n":1,"preset":"Balanced"})",
       "unknown variant `Balanced`, expected one of `safe`, `balanced`, `lowLatency`, `custom` at line 1 column 27"},
      {"variant not a string", &kSettings, R"({"n":1,"preset":5})", "expected value at line 1 column 17"},
      {"short tuple", &kSettings, R"({"n":1,"route":{"device":"d","channels":[0]}})",
       "invalid length 1, expected an array of length 2 at line 1 column 43"},
      {"long tuple", &kSettings, R"({"n":1,"route":{"device":"d","channels":[0,1,2]}})",
       "trailing characters at line 1 column 46"},
      {"float in tuple", &kSettings, R"({"n":1,"route":{"device":"d","channels":[0.0,1]}})",
       "invalid type: floating point `0.0`, expected u16 at line 1 column 44"},
      {"nested missing key first", &kSettings, R"({"route":{"device":"d"}})",
       "missing field `channels` at line 1 column 23"},
      {"short record array", &kSettings, "[]", "invalid length 0, expected struct Settings with 8 elements at line 1 column 2"},
      {"null where not nullable", &kSettings, R"({"n":null})", "invalid type: null, expected u32 at line 1 column 9"},
      {"list of wrong kind", &kSettings, R"({"n":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 14"},
      {"escaped text shown", &kPrefs, R"({"keepAwake":"a\"b\n"})",
       "invalid type: string \"a\\\"b\\n\", expected a boolean at line 1 column 21"},
  };
  // The number rows show that the written form decides the kind. 1.0, 1e3 and -0 are floats and do
  // not fit u32, even where the value is whole. 18446744073709551616 is one more than u64 can
  // hold, so it becomes a float as well, and the error shows it rounded.
  for (const Refusal& c : cases) {
    auto r = vt::os::read_strict(c.bytes, *c.type);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), c.text) << c.name;
  }
}

TEST(StrictJson, NestingLimitIs128Levels) {
  // The limit counts open brackets: 128 are still accepted, and the 129th is refused at its own
  // column.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(vt::os::parse_json(ok).ok());
  std::string deep = std::string(129, '[') + std::string(129, ']');
  auto r = vt::os::parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "recursion limit exceeded at line 1 column 129");
  // The limit holds inside skipped unknown keys too.
  auto p = vt::os::read_strict(R"({"x":)" + deep + "}", kPrefs);
  EXPECT_FALSE(p.ok());
}

// A record can also be written as an array, with its fields in the order of the schema. Missing
// trailing values take their defaults, so [false] sets keepAwake and leaves notifications true. In
// object form the order is free, and unknown keys are skipped even when repeated, while a repeated
// known key is an error.
TEST(StrictJson, RecordsInObjectAndArrayForm) {
  struct Case {
    std::string bytes;
    bool keep, notify;
  };
  const Case cases[] = {
      {R"({"keepAwake":false})", false, true},
      {R"(  {"notifications":false,"keepAwake":true} )", true, false},
      {R"({"other":{"deep":[1,{"x":null}]},"keepAwake":false,"other":2})", false, true},
      {"[false]", false, true},
      {"[true,false]", true, false},
      {"[]", true, true},
      {"{}", true, true},
  };
  for (const Case& c : cases) {
    auto r = vt::os::read_strict(c.bytes, kPrefs);
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error_text();
    EXPECT_EQ((*r)["keepAwake"], c.keep) << c.bytes;
    EXPECT_EQ((*r)["notifications"], c.notify) << c.bytes;
  }
}

TEST(StrictJson, ValuesKeepTheirKinds) {
  // The numbers sit on the edges of their types: the largest u32, u64 and u16 and the smallest
  // i64. One step further is refused, as 4294967296 is for u32 in the refusals above.
  auto r = vt::os::read_strict(
      R"({"n":4294967295,"big":18446744073709551615,"signed":-9223372036854775808,"ratio":2,
          "preset":"lowLatency","route":{"device":"x","channels":[65535,0]},"tags":["a","\u00e9\ud83c\udfb5"],
          "extra":{"k":[1.5,true]}})",
      kSettings);
  ASSERT_TRUE(r.ok()) << r.error_text();
  const json& v = *r;
  EXPECT_EQ(v["n"].get<uint32_t>(), 4294967295u);
  EXPECT_EQ(v["big"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v["signed"].get<int64_t>(), INT64_MIN);
  // The input is a bare 2. An integer is accepted for an f64 field but stored as a float, so the
  // kind follows the schema here, not the text.
  EXPECT_TRUE(v["ratio"].is_number_float());
  EXPECT_EQ(v["preset"], "lowLatency");
  EXPECT_EQ(v["route"]["channels"], json::array({65535, 0}));
  EXPECT_TRUE(v["route"]["name"].is_null());  // absent optional
  EXPECT_EQ(v["tags"][1], "\xC3\xA9\xF0\x9F\x8E\xB5");
  EXPECT_EQ(v["extra"]["k"][0], 1.5);
  // Defaults fill what is missing; a nullable record takes null.
  auto d = vt::os::read_strict(R"({"n":0,"route":null})", kSettings);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)["preset"], "balanced");
  EXPECT_TRUE((*d)["route"].is_null());
  EXPECT_EQ((*d)["tags"], json::array());
}

// Takes values that are already parsed, so there is no text to point into and the errors end
// without a line and column.
TEST(StrictJson, ParsedValuesReadWithoutPositions) {
  struct Case {
    const char* name;
    json value;
    std::string text;  // empty: accepted
  };
  // Some wordings differ from those for raw bytes. A number as preset gives "expected string or
  // map" instead of "expected value", and a tuple that is too long gives "invalid length 3"
  // instead of "trailing characters".
  const Case cases[] = {
      {"null", nullptr, "invalid type: null, expected struct Settings"},
      {"missing key", json::object(), "missing field `n`"},
      {"float", {{"n", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {"variant kind", {{"n", 1}, {"preset", 3}}, "invalid type: integer `3`, expected string or map"},
      {"unknown variant", {{"n", 1}, {"preset", "low-latency"}},
       "unknown variant `low-latency`, expected one of `safe`, `balanced`, `lowLatency`, `custom`"},
      {"long tuple",
       {{"n", 1}, {"route", {{"device", "d"}, {"channels", {0, 1, 2}}}}},
       "invalid length 3, expected fewer elements in array"},
      {"short tuple", {{"n", 1}, {"route", {{"device", "d"}, {"channels", {0}}}}},
       "invalid length 1, expected an array of length 2"},
      // A bad value in a present key is found before a missing key is reported.
      {"bad value before missing key", {{"route", {{"device", "d"}}}}, "missing field `channels`"},
      {"accepted", {{"n", 7}, {"unknown", {1, 2}}}, ""},
  };
  for (const Case& c : cases) {
    auto r = vt::os::read_strict_value(c.value, kSettings);
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error_text();
    } else {
      // ASSERT, because asking for the error text makes sense only when there is an error.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error_text(), c.text) << c.name;
    }
  }
  // A repeated key in a body parsed first counts with its last value.
  auto parsed = vt::os::parse_json(R"({"n":1,"n":2})");
  ASSERT_TRUE(parsed.ok());
  auto r = vt::os::read_strict_value(*parsed, kSettings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["n"], 2);
}

// A lone FF byte is never valid UTF-8. It comes out as EF BF BD, the replacement character U+FFFD,
// where the JSON library's default dump would throw. The keys come out sorted, a before b,
// whatever order they were given in.
TEST(StrictJson, DumpReplacesInvalidUtf8) {
  json v = {{"b", "x\xFFy"}, {"a", 1}};
  EXPECT_EQ(vt::os::dump_compact(v), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
}
