/*
 * Turns URL text into UTF-8 in two passes: percent-decoding yields raw bytes, then utf8_lossy
 * repairs them. The order matters, because one character may be spread over several escapes. Query
 * parsing splits on "&" and "=" before decoding, so an escaped separator stays inside its key or
 * value.
 */
#include "app/http/url_decoding.h"

#include <cstdint>

namespace vt::app {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        // Steps over the digits, so a decoded "%" is not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto b = uint8_t(bytes[i]);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    size_t need = 0;
    // Narrowed below for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED
    // surrogates, and F4 values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      auto c = uint8_t(bytes[j]);
      uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.data() + i, j - i);
    } else {
      out += kReplacement;  // the offending byte is looked at again on its own
    }
    // Resumes at the byte that broke the sequence. For E2 82 41, j stops at 2: one replacement is
    // written, then 41 is read as "A".
    i = j;
  }
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  return utf8_lossy(percent_decode_bytes(text));
}

namespace {

std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    // Done before percent-decoding, so that "%2B" still yields a real plus sign.
    if (c == '+') c = ' ';
  }
  return percent_decode_lossy(plus_as_space);
}

}  // namespace

std::unordered_map<std::string, std::string> parse_query_params(std::string_view query) {
  std::unordered_map<std::string, std::string> out;
  size_t start = 0;
  // A start equal to the size gives one last empty piece, which is skipped; the next start lies
  // past the end and stops the loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Splits at the first "=": "a=b=c" gives "a" and "b=c". Without one, the whole piece is the
    // key and the value is empty.
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace vt::app
