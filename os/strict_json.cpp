/*
 * Reads JSON, freely or against a schema of Type values, and words the refusals. There are two
 * readers: ByteReader works on text and knows line and column, while read_value works on a value
 * already parsed and has no position to report. Both use convert_number and the same helpers for
 * messages, and both build a new value in which a record holds exactly its schema's keys, with
 * missing ones filled in or refused. A refusal travels as a thrown Fault, which the public
 * functions at the end turn into an Error.
 */
#include "os/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "os/unicode.h"

namespace vt::os {

namespace json_schema {

namespace {
Type of_kind(Kind k) {
  Type t;
  t.kind = k;
  return t;
}
}  // namespace

Type boolean() { return of_kind(Kind::boolean); }
Type u16() { return of_kind(Kind::u16); }
Type u32() { return of_kind(Kind::u32); }
Type u64() { return of_kind(Kind::u64); }
Type i64() { return of_kind(Kind::i64); }
Type f64() { return of_kind(Kind::f64); }
Type string() { return of_kind(Kind::string); }
Type any() { return of_kind(Kind::any); }

Type list_of(Type element) {
  Type t = of_kind(Kind::list);
  // The element is placed on the heap, as a Type cannot contain another Type by value.
  t.element = std::make_shared<const Type>(std::move(element));
  return t;
}

Type array_of(Type element, size_t length) {
  Type t = of_kind(Kind::tuple);
  t.element = std::make_shared<const Type>(std::move(element));
  t.length = length;
  return t;
}

Type one_of(std::vector<std::string> variants) {
  Type t = of_kind(Kind::variant);
  t.variants = std::move(variants);
  return t;
}

Type record(std::string name, std::vector<Field> fields) {
  Type t = of_kind(Kind::record);
  t.rec = std::make_shared<const Record>(Record{std::move(name), std::move(fields)});
  return t;
}

Type nullable(Type t) {
  t.nullable = true;
  return t;
}

// Without this key an object is refused by the key's name, and a sequence that ends too early by
// its length.
Field required(std::string key, Type type) {
  return Field{std::move(key), std::move(type), Missing::refused, nullptr};
}

// The fallback is put into the result as it stands, without being read against the type, so it
// must already have the kind that callers will ask for.
Field field(std::string key, Type type, nlohmann::json fallback) {
  return Field{std::move(key), std::move(type), Missing::fallback, std::move(fallback)};
}

// Null may be written out, and it also stands for a key left out of an object. A record written as
// a sequence gets no such filling: both readers refuse one that ends before this field.
Field optional(std::string key, Type type) {
  return Field{std::move(key), nullable(std::move(type)), Missing::null_in_object, nullptr};
}

}  // namespace json_schema

using json = nlohmann::json;
using namespace json_schema;

namespace {

// Limits the recursion of ByteReader, so that deeply nested text ends in a refusal instead of
// using up the stack. The 129th container open at once is refused.
constexpr int kMaxDepth = 128;

// A refusal on its way out. Its position is filled in by the first enclosing
// step that knows where the reader stands, as a fault raised by a record's
// own bookkeeping (a missing or repeated key) has none of its own.
struct Fault {
  std::string text;
  size_t line = 0;  // 0: no position
  size_t column = 0;
};

std::string fault_text(const Fault& f) {
  if (f.line == 0) return f.text;
  return f.text + " at line " + std::to_string(f.line) + " column " + std::to_string(f.column);
}

// ---- How values are named in refusals --------------------------------------

// Shortest round-trip digits, written out without an exponent, with ".0"
// added to whole numbers: 1.5, 100000000000000000000.0, 0.0000001, -0.0.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // The scientific form hands over digits and exponent separately: 1.5 is written 1.5e+00, which
  // gives the digits "15" and the exponent 0, so point is 1.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = std::stoi(sci.substr(e + 1));
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;
  // The point falls before, after or among the digits. 1e-7 has point -6 and gets six zeros after
  // "0."; 1e20 has point 21 and one digit, so 20 zeros follow it; 1.5 has point 1 and is split
  // after its first digit.
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits;
    out.append(size_t(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  }
  return out;
}

// A text the way the page's reader quotes it: double quotes, backslash escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned, so the bytes of a multi-byte UTF-8 character are 0x80 or more and pass
  // through unchanged. As signed values they would fall under the test for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          // The high digit is left out when it is zero: byte 0x1b is written with the digits 1b,
          // byte 0x07 with a lone 7.
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    // Arrays and objects are named by kind alone, which lets wrong_kind pass an empty one in place
    // of the real contents.
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string expected(const Type& t) {
  switch (t.kind) {
    case Kind::boolean: return "a boolean";
    case Kind::u16: return "u16";
    case Kind::u32: return "u32";
    case Kind::u64: return "u64";
    case Kind::i64: return "i64";
    case Kind::f64: return "f64";
    case Kind::string: return "a string";
    case Kind::record: return "struct " + t.rec->name;
    case Kind::list: return "a sequence";
    case Kind::tuple: return "an array of length " + std::to_string(t.length);
    case Kind::variant: return "string or map";
    case Kind::any: return "any value";
  }
  return "a value";
}

Fault invalid_type(const json& came, const Type& wanted) {
  return Fault{"invalid type: " + describe(came) + ", expected " + expected(wanted)};
}

Fault invalid_length(size_t n, const std::string& wanted) {
  return Fault{"invalid length " + std::to_string(n) + ", expected " + wanted};
}

std::string record_length_text(const Record& r) {
  return "struct " + r.name + " with " + std::to_string(r.fields.size()) + " elements";
}

Fault unknown_variant(const std::string& text, const Type& t) {
  std::string out = "unknown variant " + std::string("`") + text + "`, expected ";
  if (t.variants.empty()) return Fault{out + "no variants"};
  // With the variants a and b the text ends in "expected one of `a`, `b`"; with a alone it ends in
  // "expected `a`".
  out += t.variants.size() == 1 ? "" : "one of ";
  for (size_t i = 0; i < t.variants.size(); ++i) {
    if (i) out += ", ";
    out += "`" + t.variants[i] + "`";
  }
  return Fault{out};
}

// A number read into its kind; nullopt when it fits (out holds it).
std::optional<Fault> convert_number(const json& n, const Type& t, json& out) {
  // Whole numbers are accepted too and become floating point, so 3 is stored as 3.0. Beyond 2^53
  // this may round.
  if (t.kind == Kind::f64) {
    out = n.get<double>();
    return std::nullopt;
  }
  // The form decides, not the value: 1.0 and 1e3 are floats and are refused for whole-number
  // kinds, and so is -0, which number() reads as -0.0.
  if (n.is_number_float()) return invalid_type(n, t);
  uint64_t max = 0;
  switch (t.kind) {
    case Kind::u16: max = 0xffff; break;
    case Kind::u32: max = 0xffffffffu; break;
    case Kind::u64: max = std::numeric_limits<uint64_t>::max(); break;
    case Kind::i64: max = uint64_t(std::numeric_limits<int64_t>::max()); break;
    default: return invalid_type(n, t);
  }
  auto out_of_range = [&] { return Fault{"invalid value: " + describe(n) + ", expected " + expected(t)}; };
  if (n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    if (u > max) return out_of_range();
    // The result's storage follows the wanted kind, not the input's. A parsed 5 is unsigned and
    // becomes signed for i64, while the other whole kinds stay unsigned.
    if (t.kind == Kind::i64)
      out = int64_t(u);
    else
      out = u;
    return std::nullopt;
  }
  int64_t i = n.get<int64_t>();
  if (t.kind == Kind::i64) {
    out = i;
    return std::nullopt;
  }
  // Signed storage does not mean a negative value: one built in code from an int may hold 5, which
  // passes. The limits of u16 and u32 are meant for parsed text, where such a value arrives
  // unsigned.
  if (i < 0) return out_of_range();
  out = uint64_t(i);
  return std::nullopt;
}

// Decimal exponent of a number text's leading significant digit (1e3 -> 3,
// 0.01 -> -2); only its sign matters.
long decimal_magnitude(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  long lead = 0;  // position of the first nonzero digit relative to the point
  bool found = false;
  long int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!found && text[i] != '0') {
      found = true;
      lead = 0;
    }
    if (found) ++int_digits;
  }
  // The leading digit of 123 stands at 10^2, hence the count of digits less one. Leading zeros
  // were not counted.
  if (found) lead = int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long k = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ++k;
      if (!found && text[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // Capped at each step, so an exponent of any length cannot overflow the long.
    for (; i < text.size(); ++i) exp = std::min(exp * 10 + (text[i] - '0'), 100000L);
    if (neg) exp = -exp;
  }
  // 0.01e5 has lead -2 and exp 5, which gives 3. A text without a nonzero digit answers -1, so
  // 0e999 can never count as too large.
  return found ? lead + exp : -1;
}

// ---- Reading bytes -----------------------------------------------------------

class ByteReader {
 public:
  ByteReader(std::string_view s, RepeatedKeys repeats) : s_(s), repeats_(repeats) {}

  json read_top(const Type* type) {
    json v = type ? read(*type) : parse_any();
    // Whitespace may follow the value and nothing else: `1 2` is refused at the 2.
    if (peek_ws()) throw peek_fault("trailing characters");
    return v;
  }

 private:
  // A view, not a copy: the bytes must outlive the reader.
  std::string_view s_;
  RepeatedKeys repeats_;
  size_t i_ = 0;
  int depth_ = 0;

  // Position of byte index `idx`: line from 1, column = bytes before it on its line.
  Fault at(size_t idx, std::string text) const {
    Fault f{std::move(text)};
    f.line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < idx; ++k)
      if (s_[k] == '\n') {
        ++f.line;
        line_start = k + 1;
      }
    f.column = idx - line_start;
    return f;
  }
  Fault fault(std::string text) const { return at(i_, std::move(text)); }
  Fault peek_fault(std::string text) const { return at(std::min(i_ + 1, s_.size()), std::move(text)); }
  // A position set deeper inside is kept, as it points closer to the cause; only a fault without
  // one gets the reader's present place.
  Fault fix(Fault f) const {
    if (f.line == 0) {
      Fault g = fault(f.text);
      return g;
    }
    return f;
  }

  std::optional<char> peek() const {
    if (i_ < s_.size()) return s_[i_];
    return std::nullopt;
  }
  // Unlike peek, this moves the reader: i_ then stands on the byte returned, or at the end of the
  // text.
  std::optional<char> peek_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }

  void enter() {
    if (++depth_ > kMaxDepth) throw peek_fault("recursion limit exceeded");
  }
  // A throw skips this call and leaves depth_ too high, which has no effect, as a refusal ends the
  // work of the whole reader.
  void leave() { --depth_; }

  // The caller has already consumed the first letter. A wrong byte is consumed before it is
  // refused, so the reported column includes it.
  void ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) throw fault("EOF while parsing a value");
      char c = s_[i_++];
      if (c != want) throw fault("expected ident");
    }
  }

  // Called with the reader on the first byte of a number ('-' or a digit).
  json number() {
    bool negative = false;
    size_t start = i_;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) throw fault("EOF while parsing a value");
    char first = s_[i_++];
    bool is_float = false;
    if (first == '0') {
      // A leading zero must stand alone in the whole part: 0 and 0.5 pass, 01 is refused.
      if (auto c = peek(); c && *c >= '0' && *c <= '9') throw peek_fault("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (auto c = peek()) {
        if (*c < '0' || *c > '9') break;
        ++i_;
      }
    } else {
      throw fault("invalid number");
    }
    if (peek() == '.') {
      is_float = true;
      ++i_;
      bool digit = false;
      while (auto c = peek()) {
        if (*c < '0' || *c > '9') break;
        ++i_;
        digit = true;
      }
      if (!digit) throw peek() ? peek_fault("invalid number") : peek_fault("EOF while parsing a value");
    }
    if (auto c = peek(); c == 'e' || c == 'E') {
      is_float = true;
      ++i_;
      if (auto d = peek(); d == '+' || d == '-') ++i_;
      if (i_ >= s_.size()) throw fault("EOF while parsing a value");
      char d = s_[i_++];
      if (d < '0' || d > '9') throw fault("invalid number");
      while (auto e = peek()) {
        if (*e < '0' || *e > '9') break;
        ++i_;
      }
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      std::string_view digits = text.substr(negative ? 1 : 0);
      uint64_t sig = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), sig);
      // A whole number too big for 64 bits fails here and falls through to the floating-point
      // reading: 18446744073709551616 becomes about 1.8e19.
      if (r.ec == std::errc()) {
        if (!negative) return sig;
        // Negative zero and magnitudes past the signed range read as floats.
        int64_t neg = int64_t(0 - sig);
        // 0 - sig wraps around, so 5 gives -5 and 9223372036854775808 gives the least int64_t.
        // From the next magnitude on the result is positive, and the number is read as a float
        // below.
        if (sig != 0 && neg < 0) return neg;
        if (sig == 0) return -0.0;
      }
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reports too large and too small with the same code, so the decimal exponent tells
    // them apart: 1e999 gives 999 and is refused, 1e-999 gives -999 and reads as zero.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large is refused.
      if (decimal_magnitude(text) > 0) throw fault("number out of range");
      return negative ? -0.0 : 0.0;
    }
    if (r.ec != std::errc() || std::isinf(d)) throw fault("number out of range");
    return d;
  }

  uint32_t hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) throw fault("EOF while parsing a string");
      char c = s_[i_++];
      int h;
      if (c >= '0' && c <= '9')
        h = c - '0';
      else if (c >= 'a' && c <= 'f')
        h = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        h = c - 'A' + 10;
      else
        throw fault("invalid escape");
      // Each digit moves the earlier ones up by four bits: 00e9 ends as 14 * 16 + 9 = 233.
      v = v * 16 + uint32_t(h);
    }
    return v;
  }

  // Called just after the opening quote.
  std::string str() {
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) throw fault("EOF while parsing a string");
      unsigned char c = s_[i_];
      if (c == '"') {
        ++i_;
        // Bytes are copied one by one without a look at their encoding, so the finished text is
        // checked as a whole.
        if (!is_valid_utf8(out)) throw fault("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) throw fault("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = hex4();
            // A low surrogate cannot come first, and a high one must be followed at once by
            // another escape that holds a low one. Otherwise there is no code point to append.
            if (cp >= 0xdc00 && cp <= 0xdfff) throw fault("lone leading surrogate in hex escape");
            if (cp >= 0xd800 && cp <= 0xdbff) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) throw fault("EOF while parsing a string");
                throw fault("unexpected end of hex escape");
              }
              i_ += 2;
              uint32_t lo = hex4();
              if (lo < 0xdc00 || lo > 0xdfff) throw fault("lone leading surrogate in hex escape");
              // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
              // 0x1f600.
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            }
            append_utf8(out, cp);
            break;
          }
          default: throw fault("invalid escape");
        }
        continue;
      }
      if (c < 0x20) {
        // Consumed before the refusal, so that the column counts the control character itself.
        ++i_;
        throw fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      out += char(c);
      ++i_;
    }
  }

  // Any value; the last of a repeated key counts unless every key must be single.
  json parse_any() {
    auto c = peek_ws();
    if (!c) throw peek_fault("EOF while parsing a value");
    switch (*c) {
      case 'n': ++i_; ident("ull"); return nullptr;
      case 't': ++i_; ident("rue"); return true;
      case 'f': ++i_; ident("alse"); return false;
      case '"': ++i_; return str();
      case '[': {
        enter();
        ++i_;
        json arr = json::array();
        bool first = true;
        while (next_element(first)) arr.push_back(parse_any());
        end_seq();
        leave();
        return arr;
      }
      case '{': {
        enter();
        ++i_;
        json obj = json::object();
        bool first = true;
        while (next_key(first)) {
          std::string key = str();
          // Tested before the value is read, as the assignment below would replace the earlier
          // one. The fault carries no position; in a typed read the container around it adds one.
          if (repeats_ == RepeatedKeys::refused && obj.contains(key)) throw Fault{"duplicate field `" + key + "`"};
          colon();
          obj[key] = parse_any();
        }
        end_map();
        leave();
        return obj;
      }
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) return number();
        throw peek_fault("expected value");
    }
  }

  // True when another member of a list (close ']') or an object (close '}')
  // follows; the reader then stands on it.
  bool next_member(bool& first, char close, const char* eof_text, const char* comma_text) {
    auto c = peek_ws();
    if (!c) throw peek_fault(eof_text);
    // The closing byte is seen but not consumed; end_seq or end_map takes it. That lets container
    // run the closing step on its own after a failed visit.
    if (*c == close) return false;
    if (*c == ',' && !first) {
      ++i_;
      c = peek_ws();
    } else if (first) {
      // A comma before the first member also comes this way, as first is still set. The reader
      // then stands on the comma and the caller refuses it: `[,1]` ends in "expected value".
      first = false;
    } else {
      throw peek_fault(comma_text);
    }
    if (!c) throw peek_fault("EOF while parsing a value");
    if (*c == close) throw peek_fault("trailing comma");
    return true;
  }

  bool next_element(bool& first) { return next_member(first, ']', "EOF while parsing a list", "expected `,` or `]`"); }

  // True when another key follows; the reader then stands after its opening quote.
  bool next_key(bool& first) {
    if (!next_member(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    if (s_[i_] != '"') throw peek_fault("key must be a string");
    ++i_;
    return true;
  }

  void colon() {
    auto c = peek_ws();
    if (!c) throw peek_fault("EOF while parsing an object");
    if (*c != ':') throw peek_fault("expected `:`");
    ++i_;
  }

  // Finds something other than the bracket when a tuple, or a record written as a sequence, is
  // full and more follows. [1,2,3] read as two elements stops at the second comma and is refused
  // as trailing characters; [1,2,] is a trailing comma.
  void end_seq() {
    auto c = peek_ws();
    if (!c) throw peek_fault("EOF while parsing a list");
    if (*c == ']') {
      ++i_;
      return;
    }
    if (*c == ',') {
      ++i_;
      if (peek_ws() == ']') throw peek_fault("trailing comma");
    }
    throw peek_fault("trailing characters");
  }

  // After a visit that read all its keys the reader already stands on the brace. The refusals here
  // arise only after a failed visit, and container then drops them in favour of the first one.
  void end_map() {
    auto c = peek_ws();
    if (!c) throw peek_fault("EOF while parsing an object");
    if (*c == '}') {
      ++i_;
      return;
    }
    if (*c == ',') throw peek_fault("trailing comma");
    throw peek_fault("trailing characters");
  }

  // A value of the wrong kind: consumed as far as the page's reader consumes
  // it before refusing, so the position matches.
  Fault wrong_kind(char c, const Type& t) {
    json came;
    switch (c) {
      case 'n': ++i_; ident("ull"); came = nullptr; break;
      case 't': ++i_; ident("rue"); came = true; break;
      case 'f': ++i_; ident("alse"); came = false; break;
      case '"': ++i_; came = str(); break;
      // The bracket is not consumed, so the reported column is the number of bytes before it on
      // its line.
      case '[': came = json::array(); break;
      case '{': came = json::object(); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          came = number();
          break;
        }
        return peek_fault("expected value");
    }
    // For ["ab"] read as a list of u32, the string is consumed up to its closing quote, which
    // gives column 5. A malformed value throws its own syntax refusal above and does not get here.
    return fault(invalid_type(came, t).text);
  }

  // Runs a container's visit, then its closing step, keeping the first
  // refusal and giving it the position where the container ended.
  template <class Visit, class End>
  void container(Visit visit, End end) {
    std::optional<Fault> failed;
    try {
      visit();
    } catch (Fault& f) {
      failed = std::move(f);
    }
    // A fault with a position stopped the reader at a known place, often in the middle of a value,
    // so the closing step has nothing sensible to read.
    if (failed && failed->line != 0) throw *failed;
    try {
      // Tried after a fault without a position as well, because it moves the reader past the
      // closing bracket and so settles the place reported: `{}` for a record with a required field
      // is refused at column 2, not 1.
      end();
    } catch (Fault& f) {
      if (!failed) throw;
    }
    leave();
    if (failed) throw fix(*failed);
  }

  json read(const Type& t) {
    auto c = peek_ws();
    if (!c) throw peek_fault("EOF while parsing a value");
    // The first byte is enough to choose this path, as no other JSON value begins with n.
    if (t.nullable && *c == 'n') {
      ++i_;
      ident("ull");
      return nullptr;
    }
    switch (t.kind) {
      case Kind::any: return parse_any();
      case Kind::boolean:
        if (*c == 't') {
          ++i_;
          ident("rue");
          return true;
        }
        if (*c == 'f') {
          ++i_;
          ident("alse");
          return false;
        }
        throw wrong_kind(*c, t);
      case Kind::u16:
      case Kind::u32:
      case Kind::u64:
      case Kind::i64:
      case Kind::f64: {
        if (*c != '-' && (*c < '0' || *c > '9')) throw wrong_kind(*c, t);
        json n = number();
        json out;
        if (auto f = convert_number(n, t, out)) throw fix(*f);
        return out;
      }
      case Kind::string:
        if (*c != '"') throw wrong_kind(*c, t);
        ++i_;
        return str();
      case Kind::variant: {
        // Only a string will do here, while read_value also takes an object with a single key.
        if (*c != '"') throw peek_fault("expected value");
        ++i_;
        std::string s = str();
        if (std::find(t.variants.begin(), t.variants.end(), s) == t.variants.end())
          throw unknown_variant(s, t);  // positioned by the enclosing container
        return s;
      }
      case Kind::list:
      case Kind::tuple: {
        if (*c != '[') throw wrong_kind(*c, t);
        enter();
        ++i_;
        json arr = json::array();
        container(
            [&] {
              bool first = true;
              // The length is tested first, so a full tuple does not look for another element and
              // leaves any surplus to end_seq.
              while ((t.kind == Kind::list || arr.size() < t.length) && next_element(first))
                arr.push_back(read(*t.element));
              if (t.kind == Kind::tuple && arr.size() < t.length)
                throw invalid_length(arr.size(), expected(t));
            },
            [&] { end_seq(); });
        return arr;
      }
      case Kind::record: {
        // A record may be written as an object, or as a sequence of its fields in their declared
        // order.
        const Record& r = *t.rec;
        json obj = json::object();
        if (*c == '{') {
          enter();
          ++i_;
          container([&] { record_map(r, obj); }, [&] { end_map(); });
          return obj;
        }
        if (*c == '[') {
          enter();
          ++i_;
          container([&] { record_seq(r, obj); }, [&] { end_seq(); });
          return obj;
        }
        throw wrong_kind(*c, t);
      }
    }
    throw fault("expected value");
  }

  void record_map(const Record& r, json& obj) {
    std::vector<bool> seen(r.fields.size(), false);
    std::vector<std::string> unknown_seen;
    bool first = true;
    while (next_key(first)) {
      std::string key = str();
      size_t k = 0;
      while (k < r.fields.size() && r.fields[k].key != key) ++k;
      // A known key given twice is refused whatever repeats_ says; an unknown one only when
      // repeats_ asks for it, which is why those are recorded separately.
      if (k < r.fields.size() && seen[k]) throw Fault{"duplicate field `" + key + "`"};
      if (k == r.fields.size() && repeats_ == RepeatedKeys::refused) {
        if (std::find(unknown_seen.begin(), unknown_seen.end(), key) != unknown_seen.end())
          throw Fault{"duplicate field `" + key + "`"};
        unknown_seen.push_back(key);
      }
      colon();
      if (k == r.fields.size()) {
        parse_any();  // unknown key: read and dropped
        continue;
      }
      seen[k] = true;
      obj[key] = read(r.fields[k].type);
    }
    // Goes through the fields in declared order, so when several required ones are missing the
    // first of them is named.
    for (size_t k = 0; k < r.fields.size(); ++k) {
      if (seen[k]) continue;
      const Field& f = r.fields[k];
      if (f.missing == Missing::refused) throw Fault{"missing field `" + f.key + "`"};
      obj[f.key] = f.missing == Missing::fallback ? f.fallback : json(nullptr);
    }
  }

  void record_seq(const Record& r, json& obj) {
    bool first = true;
    for (size_t k = 0; k < r.fields.size(); ++k) {
      const Field& f = r.fields[k];
      if (next_element(first)) {
        obj[f.key] = read(f.type);
        continue;
      }
      // The sequence ended after k elements. Only a field with a fallback may be missing here; an
      // optional one is refused like a required one.
      if (f.missing != Missing::fallback) throw invalid_length(k, record_length_text(r));
      obj[f.key] = f.fallback;
      // The rest are missing too: fill them in or refuse at the first without a default.
      for (size_t m = k + 1; m < r.fields.size(); ++m) {
        // Reports k, the number of elements found, and not m, the index of the field that has no
        // fallback.
        if (r.fields[m].missing != Missing::fallback) throw invalid_length(k, record_length_text(r));
        obj[r.fields[m].key] = r.fields[m].fallback;
      }
      return;
    }
  }
};

// ---- Reading a parsed value ----------------------------------------------------

json read_value(const json& v, const Type& t) {
  // Recursion follows the schema, and a value of kind any is copied whole, so the nesting of t
  // limits the depth and no counter is needed.
  if (t.nullable && v.is_null()) return nullptr;
  switch (t.kind) {
    case Kind::any: return v;
    case Kind::boolean:
      if (!v.is_boolean()) throw invalid_type(v, t);
      return v;
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
    case Kind::i64:
    case Kind::f64: {
      if (!v.is_number()) throw invalid_type(v, t);
      json out;
      if (auto f = convert_number(v, t, out)) throw *f;
      return out;
    }
    case Kind::string:
      if (!v.is_string()) throw invalid_type(v, t);
      return v;
    case Kind::variant: {
      std::string s;
      if (v.is_string()) {
        s = v.get<std::string>();
      } else if (v.is_object() && v.size() == 1) {
        // An object with one key names the variant by that key and must hold null: {"a": null}
        // reads as "a".
        s = v.begin().key();
        if (!v.begin().value().is_null()) throw Fault{"invalid type: " + describe(v.begin().value()) + ", expected unit variant"};
      } else if (v.is_object()) {
        throw Fault{"invalid value: map, expected map with a single key"};
      } else {
        throw invalid_type(v, t);
      }
      if (std::find(t.variants.begin(), t.variants.end(), s) == t.variants.end()) throw unknown_variant(s, t);
      return s;
    }
    case Kind::list:
    case Kind::tuple: {
      if (!v.is_array()) throw invalid_type(v, t);
      if (t.kind == Kind::tuple && v.size() < t.length) throw invalid_length(v.size(), expected(t));
      // The length is known in advance here, so a surplus is refused by count and before any
      // element is read. ByteReader meets it only as one more comma.
      if (t.kind == Kind::tuple && v.size() > t.length) throw invalid_length(v.size(), "fewer elements in array");
      json arr = json::array();
      for (const json& e : v) arr.push_back(read_value(e, *t.element));
      return arr;
    }
    case Kind::record: {
      const Record& r = *t.rec;
      json obj = json::object();
      if (v.is_object()) {
        // Keys are visited in the parsed object's (sorted) order, then the missing ones.
        for (auto it = v.begin(); it != v.end(); ++it)
          for (const Field& f : r.fields)
            if (f.key == it.key()) obj[f.key] = read_value(it.value(), f.type);
        for (const Field& f : r.fields) {
          // A key whose value was read as null is in obj already, so it counts as given and its
          // fallback is not used.
          if (obj.contains(f.key)) continue;
          if (f.missing == Missing::refused) throw Fault{"missing field `" + f.key + "`"};
          obj[f.key] = f.missing == Missing::fallback ? f.fallback : json(nullptr);
        }
        return obj;
      }
      if (v.is_array()) {
        for (size_t k = 0; k < r.fields.size(); ++k) {
          const Field& f = r.fields[k];
          if (k < v.size()) {
            obj[f.key] = read_value(v[k], f.type);
          } else if (f.missing == Missing::fallback) {
            obj[f.key] = f.fallback;
          } else {
            throw invalid_length(k, record_length_text(r));
          }
        }
        // Tested after the fields are read, so a bad element is reported ahead of a surplus, the
        // other way round from a tuple.
        if (v.size() > r.fields.size()) throw invalid_length(v.size(), "fewer elements in array");
        return obj;
      }
      throw invalid_type(v, t);
    }
  }
  throw invalid_type(v, t);
}

}  // namespace

Result<json> parse_json(std::string_view bytes, RepeatedKeys repeats) {
  try {
    // Only a Fault becomes an Error; other exceptions, such as std::bad_alloc, pass on to the
    // caller.
    return ByteReader(bytes, repeats).read_top(nullptr);
  } catch (const Fault& f) {
    return Error{fault_text(f)};
  }
}

// The text `null` gives the same answer as a refused one, so a caller that must tell them apart
// needs parse_json.
json parse_json_or_null(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

Result<json> read_strict(std::string_view bytes, const Type& type, RepeatedKeys repeats) {
  try {
    return ByteReader(bytes, repeats).read_top(&type);
  } catch (const Fault& f) {
    return Error{fault_text(f)};
  }
}

// read_value sets no positions, so these messages end without a line and column.
Result<json> read_strict_value(const json& value, const Type& type) {
  try {
    return read_value(value, type);
  } catch (const Fault& f) {
    return Error{fault_text(f)};
  }
}

// An indent of -1 puts everything on one line, and the false leaves non-ASCII characters as UTF-8.
// Invalid bytes are replaced where dump would otherwise throw.
std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vt::os
