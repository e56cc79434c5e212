#include "profile_line.h"

#include <cmath>
#include <cstdlib>

#include "json_text.h"

namespace qv {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of a well-formed \uXXXX escape at s[i] (s[i] is the
// backslash), or -1.
long escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    if (!isHex(s[i + k])) return -1;
    v = v * 16 + hexValue(s[i + k]);
  }
  return v;
}

// The end of the JSON number that starts at s[i] (a minus sign or a digit),
// or npos when the text there is not a complete number.
size_t numberEnd(std::string_view s, size_t i) {
  auto digits = [&](size_t at) {
    size_t k = at;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::string_view::npos;
  i = s[i] == '0' ? i + 1 : digits(i);
  if (i < s.size() && s[i] == '.') {
    size_t k = digits(i + 1);
    if (k == i + 1) return std::string_view::npos;
    i = k;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t k = digits(i);
    if (k == i) return std::string_view::npos;
    i = k;
  }
  return i;
}

// The JSON reader refuses a number beyond the range of a double even where
// the member holding it is ignored, which the profile line must allow. Such a
// number is replaced by one of the same kind that the reader takes: an
// integer still beyond the 64-bit range, or a number with an exponent, so
// that "port" refuses it as before. The stand-in is padded with spaces to the
// same length, and a number of either kind that overflows a double is longer
// than its stand-in.
void tameNumber(std::string& s, size_t begin, size_t end) {
  std::string token = s.substr(begin, end - begin);
  if (!std::isinf(std::strtod(token.c_str(), nullptr))) return;
  const bool negative = token[0] == '-';
  const bool integer = token.find_first_of(".eE") == std::string::npos;
  std::string standIn = std::string(negative ? "-" : "") + (integer ? "18446744073709551616" : "1e0");
  standIn.resize(token.size(), ' ');
  s.replace(begin, token.size(), standIn);
}

}  // namespace

// The JSON reader refuses two things that the profile line must accept: byte
// sequences that are not UTF-8 and \u escapes of unpaired surrogates. Both
// become U+FFFD before the reader sees the line. Bytes below 0x80 are never
// touched and an escape is replaced by one of the same length, so the JSON
// structure (and the reader's verdict on it) stays the same.
std::string prepareProfileLine(std::string_view line) {
  std::string s = sanitizeUtf8(line);
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        size_t end = numberEnd(s, i);
        if (end == std::string::npos) continue;
        tameNumber(s, i, end);
        i = end - 1;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    long unit = escapedUnit(s, i);
    if (unit < 0) {
      ++i;  // some other escape: its second character is not a quotation mark
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escapedUnit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
      s.replace(i, 6, "\\ufffd");
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      s.replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return s;
}

}  // namespace qv
