#pragma once

#include <string>

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace kestro::cli {

// The text for a command line that the parser refused, in the words of the rest of the command.
// It is worked out from the parser's state after the failure (which command it reached, which
// options it saw, which words it could not place), never from the parser's English message; only
// an error of a kind not known here falls back to that message. Installed as the parser's
// failure-message hook, with a line that points to --help below it.
std::string usageErrorText(const CLI::App* app, const CLI::Error& error);
std::string usageFailureMessage(const CLI::App* app, const CLI::Error& error);

}  // namespace kestro::cli
