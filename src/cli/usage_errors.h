#pragma once

#include <string>

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace kestro::cli {

// The exit status of a command line that was not understood (a failure of the work itself is 1).
inline constexpr int kUsageErrorStatus = 2;

// The command the parser reached: the innermost one that it took from the command line.
const CLI::App* reachedCommand(const CLI::App* app);

// The text for a command line that the parser refused, in the words of the rest of the command.
// It is worked out from the parser's state after the failure (which command it reached, which
// options it saw, which words it could not place), never from the parser's English message; only
// an error of a kind not known here falls back to that message. Installed as the parser's
// failure-message hook, with a line that points to --help below it.
std::string usageErrorText(const CLI::App* app, const CLI::Error& error);
std::string usageFailureMessage(const CLI::App* app, const CLI::Error& error);

}  // namespace kestro::cli
