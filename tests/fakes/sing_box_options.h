// What sing-box 1.12 reads in the places of tun.json that this project
// writes, as far as the project uses it: every member must be one that
// sing-box knows in that place, with a value of the type it takes, and every
// tag named must exist. A member sing-box does not know there, or one this
// project has no business writing, is refused, as the real `sing-box check`
// refuses an unknown field.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qv::singbox {

// An empty text when the document is acceptable, else where and why not.
std::string checkOptions(const nlohmann::json& doc);

}  // namespace qv::singbox
