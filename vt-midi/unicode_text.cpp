/*
 * Cleans, trims and shortens UTF-8 texts by whole characters with ICU's macros. Cleaning rebuilds
 * the text character by character and hands the result to the trimming function, which returns a
 * view into its input and copies nothing.
 */
#include "vt-midi/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace vt::midi {

namespace {

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, size_t(length));
}

}  // namespace

std::string clean_device_text(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::string valid;
  valid.reserve(text.size());
  const char* s = text.data();
  int32_t length = int32_t(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    append_utf8(valid, c < 0 ? 0xFFFD : c);
  }
  // The trimmed view points into valid, so it is copied before valid goes away.
  return std::string(trim_unicode_space(valid));
}

std::string_view trim_unicode_space(std::string_view text) {
  const char* s = text.data();
  int32_t length = int32_t(text.size());
  int32_t start = 0;
  // next moves ahead by one character, and start follows only if that was white space.
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(size_t(start), size_t(end - start));
}

std::string last_characters(std::string_view text, size_t count) {
  const char* s = text.data();
  int32_t start = int32_t(text.size());
  // Each step moves start back over one whole character, so for a text ending in a two-byte letter
  // a count of 1 keeps both bytes.
  for (size_t taken = 0; taken < count && start > 0; ++taken) {
    UChar32 c = 0;
    U8_PREV(s, 0, start, c);
  }
  return std::string(text.substr(size_t(start)));
}

}  // namespace vt::midi
