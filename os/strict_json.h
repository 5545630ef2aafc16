// The strict JSON reader for settings files and request bodies.
//
// nlohmann-json builds our answers, but its parser is lenient where stored
// files and the page's bodies must not be: a known key given twice, a float
// where an integer belongs, a byte-order mark or trailing text must all be
// refused, and the refusal must read the way the page and our users have
// always seen it ("missing field `custom` at line 1 column 120"). This reader
// does that, once, for every file and body that is read strictly.
//
// A caller describes the record it expects and reads bytes against it:
//
//   using namespace vt::os::json_schema;
//   static const Type kPrefs = record("Prefs", {
//       field("keepAwake", boolean(), true),
//       field("notifications", boolean(), true),
//   });
//   vt::Result<nlohmann::json> r = vt::os::read_strict(bytes, kPrefs);
//   if (r) bool keep = (*r)["keepAwake"].get<bool>();
//
// Rules of a record read from bytes:
// - Only space, tab, line feed and carriage return may stand before and after
//   the value; anything else (a byte-order mark included) is refused.
// - A record is an object or an array. Object: keys in any order, matched
//   exactly; unknown keys are read (they must be valid JSON) and skipped; a
//   known key given twice is refused ("duplicate field `k`"); a missing key
//   takes its field's default, or is refused ("missing field `k`") when the
//   field has none. Array: the values of the fields in declaration order;
//   missing trailing values take their defaults (refused as "invalid length"
//   where a field has none); more values than fields are refused.
// - Integers are refused when written with a fraction or exponent ("1.0" is a
//   float) and when out of the kind's range ("invalid value: ...").
// - Nesting deeper than 128 arrays or objects is refused.
// - Error texts end in " at line L column C" (both from 1; column counts bytes)
//   where the fault has a position.
//
// `read_strict_value` reads the same description from a value that was
// already parsed (a body parsed with `parse_json` first): duplicate keys were
// then already settled by the parse (the last one counts) and its errors carry
// no position.
//
// The result of a successful read is the normalised value: a record becomes an
// object holding every field (read, defaulted, or null for an absent optional),
// integers keep their kind (unsigned or signed), strings are valid UTF-8.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.h"

namespace vt::os {

namespace json_schema {

enum class Kind {
  boolean,
  u16,
  u32,
  u64,
  i64,
  f64,
  string,
  record,   // object or array form, see above
  list,     // an array of any length of `element`
  tuple,    // an array of exactly `length` values of `element`
  variant,  // one of the texts in `variants`, case-sensitive
  any,      // any JSON value, kept as parsed
};

struct Record;

struct Type {
  Kind kind = Kind::any;
  bool nullable = false;  // null is accepted (and read as null)
  std::shared_ptr<const Record> rec;
  std::shared_ptr<const Type> element;
  size_t length = 0;
  std::vector<std::string> variants;
};

// What happens when a field's key (object form) or value (array form) is missing.
enum class Missing {
  refused,          // "missing field `k`" / "invalid length"
  fallback,         // takes `Field::fallback` in both forms
  null_in_object,   // object form: null; array form: refused
};

struct Field {
  std::string key;
  Type type;
  Missing missing = Missing::refused;
  nlohmann::json fallback;
};

struct Record {
  std::string name;  // shown as "struct <name>" in errors
  std::vector<Field> fields;
};

Type boolean();
Type u16();
Type u32();
Type u64();
Type i64();
Type f64();
Type string();
Type any();
Type list_of(Type element);
Type array_of(Type element, size_t length);
Type one_of(std::vector<std::string> variants);
Type record(std::string name, std::vector<Field> fields);
// The same type with null accepted.
Type nullable(Type t);

// A field that must be present.
Field required(std::string key, Type type);
// A field that takes `fallback` when missing.
Field field(std::string key, Type type, nlohmann::json fallback);
// A nullable field that is null when its key is missing from an object.
Field optional(std::string key, Type type);

}  // namespace json_schema

// What a key given twice in one object does when bytes are read.
enum class RepeatedKeys {
  // `parse_json`: the last counts; `read_strict`: a record's own key given
  // twice is refused, an unknown one is skipped each time.
  usual,
  // Every key, known or not, at any depth, is refused when given twice
  // ("duplicate field `k`"). From `parse_json` the refusal carries no
  // position, as the errors of a value read with `read_strict_value` don't.
  refused,
};

// Any JSON value. Nesting deeper than 128 levels is refused.
Result<nlohmann::json> parse_json(std::string_view bytes, RepeatedKeys repeats = RepeatedKeys::usual);

// `parse_json`'s value, or null when the bytes are not one JSON text: for
// readers that only look for members of the shape they want.
nlohmann::json parse_json_or_null(std::string_view bytes);

// Reads `bytes` as one value of `type`, by the rules above.
Result<nlohmann::json> read_strict(std::string_view bytes, const json_schema::Type& type,
                                   RepeatedKeys repeats = RepeatedKeys::usual);

// Reads an already parsed value as `type`; errors carry no position.
Result<nlohmann::json> read_strict_value(const nlohmann::json& value,
                                         const json_schema::Type& type);

// Compact JSON text of `value`, invalid UTF-8 replaced rather than thrown.
std::string dump_compact(const nlohmann::json& value);

}  // namespace vt::os
