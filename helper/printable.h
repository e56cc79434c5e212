// Text from outside (file names, program output) made safe to print on a
// terminal.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` with every byte that is not part of a printable UTF-8 character
// written as \xNN: control bytes (tab and line feed among them), DEL, the C1
// controls (U+0080 to U+009F) and bytes that are not valid UTF-8. Printable
// characters, Cyrillic among them, stay as they are.
std::string printableText(std::string_view text);

}  // namespace qv
