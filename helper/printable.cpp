/*
 * Copies text for display, keeping printable characters and writing other bytes as \xNN. Each step
 * classifies the lead byte, checks the rest of its sequence, then copies the sequence whole or
 * escapes and moves on.
 */
#include "printable.h"

namespace qv {

std::string printableText(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  auto escape = [&](unsigned char b) {
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 15];
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f)
        escape(b);
      else
        out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting with b, and the range
    // of its second byte (which excludes overlong forms and surrogates).
    size_t len = 0;
    // The defaults hold unless the lead is E0, ED, F0 or F4, which narrow the second byte: ED A0
    // fails because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) len = 2;
    else if (b == 0xe0) len = 3, lo = 0xa0;
    else if (b >= 0xe1 && b <= 0xec) len = 3;
    else if (b == 0xed) len = 3, hi = 0x9f;
    else if (b >= 0xee && b <= 0xef) len = 3;
    else if (b == 0xf0) len = 4, lo = 0x90;
    else if (b >= 0xf1 && b <= 0xf3) len = 4;
    else if (b == 0xf4) len = 4, hi = 0x8f;
    // len stays 0 for 80 to C1 and F5 to FF. The size test keeps the loop below within the text.
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
    }
    // U+0080 to U+009F are the C1 controls.
    if (ok && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) ok = false;
    if (!ok) {
      // A malformed sequence starting with C2 also gets here, perhaps at the end of the text, so
      // bounds and range are tested again. A C1 control is consumed as a pair: C2 9B gives
      // \xc2\x9b.
      if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        escape(b);
        escape(static_cast<unsigned char>(text[i + 1]));
        i += 2;
      } else {
        escape(b);
        ++i;
      }
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace qv
