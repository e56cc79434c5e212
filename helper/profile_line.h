// The profile line as the JSON reader is given it: what the line must accept
// but the reader would refuse is replaced first, without moving the JSON
// structure. Used only by the profile reader (profile_reader.cpp).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The line with every byte sequence that is not UTF-8 and every \u escape
// of an unpaired surrogate made U+FFFD, and every number beyond the range of
// a double replaced by a stand-in of the same kind and length.
std::string prepareProfileLine(std::string_view line);

}  // namespace qv
