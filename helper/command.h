// Outside programs run to completion (nft, resolvectl, the sing-box
// configuration check), and the search path that finds them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cancel.h"
#include "error.h"
#include "executable.h"

namespace qv {

// The absolute path of `name` on the search path (PATH), or empty.
std::string lookPath(std::string_view name);

// A program run to completion. `output` holds standard output and standard
// error together when capture was asked for; `err` is no error for status 0,
// the exit result otherwise, or the platform's error when it could not start.
struct CommandResult {
  std::string output;
  Error err;
};
enum class Output { Capture, Discard };
// Network::Private runs the program in a network namespace of its own, empty
// but for a loopback link that is down, which ends with the program: what it
// changes there never reaches the machine's network. It gets a fixed
// environment with no home (HOME=/nonexistent), so that it leaves nothing in
// root's home either.
enum class Network { Shared, Private };
// `cancel` may be null. When it fires, the program is killed.
CommandResult runCommand(Cancellation* cancel, const std::string& program,
                         const std::vector<std::string>& args, Output output,
                         std::string_view input = {}, Network network = Network::Shared);
CommandResult runCommand(Cancellation* cancel, const executable& program,
                         const std::vector<std::string>& args, Output output,
                         std::string_view input = {});

// runCommand bounded in time: a program still running after `timeout` is
// killed, and the result is then "signal: killed". For the calls of the
// teardown, which must finish whatever an outside program does.
CommandResult runCommandFor(std::chrono::milliseconds timeout, const std::string& program,
                            const std::vector<std::string>& args, Output output,
                            std::string_view input = {});

}  // namespace qv
