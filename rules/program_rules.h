// The checks of a program whose traffic goes around the VPN: one absolute
// path of an executable file. The client makes them when the user adds a
// program and again on the whole list before it sends it; the helper makes
// them on what arrives in the profile line or a later request. Both link
// this one copy.
//
// The router matches a connection by the path the kernel gives for the
// process's executable (/proc/PID/exe), which is always the file's own path:
// every symbolic link on the way resolved, no "." or ".." and no doubled
// slash. An entry in any other form could never match, so only that form is
// taken.
//
// Plain C++ without Qt: the helper has no Qt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "direct_rules.h"

namespace qv::rules {

// How many programs a user may keep.
inline constexpr std::size_t kMaxPrograms = 200;
// The longest path taken, in bytes (the kernel's PATH_MAX, its NUL counted).
inline constexpr std::size_t kMaxProgramPath = 4096;

// The form alone: absolute, at most kMaxProgramPath bytes, no control
// character, and written as the kernel writes it. `value` is the path.
Checked checkProgramPath(std::string_view path);

// The form and the file: it exists, is a regular file that may be executed,
// and no symbolic link lies on its path. Looks at the file system as the
// caller sees it.
Checked checkProgram(std::string_view path);

// Checks every entry; returns the first problem as a Russian sentence, or an
// empty string. More than kMaxPrograms entries, or one given twice, are
// refused too.
std::string checkPrograms(const std::vector<std::string>& programs);

std::string tooManyProgramsMessage();

}  // namespace qv::rules
