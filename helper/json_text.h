// JSON string escaping shared by the event lines and the configuration
// documents. Both must be byte-exact: the client and the outside programs read
// what the helper writes, and an HTML-safe form keeps <, > and & out of both.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Appends `s` as a quoted JSON string: \" and \\, \b \t \n \f \r for those
// control characters, \u00xx (lower-case hexadecimal) for the other control
// characters, \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for the line
// and paragraph separators, and U+FFFD in place of every byte sequence that is
// not valid UTF-8.
void appendJsonString(std::string& out, std::string_view s);

// Replaces every invalid UTF-8 sequence of `s` by U+FFFD, one replacement per
// invalid byte, as the reader of the profile line does.
std::string sanitizeUtf8(std::string_view s);

}  // namespace qv
