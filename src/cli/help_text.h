#pragma once

#include <string>

namespace CLI {
class App;
}

namespace kestro::cli {

// The help of the top (`kestro --help`, `kestro help`) or of one command (`kestro shell --help`,
// `kestro help shell`): its synopsis, arguments, options, the global options that apply to it and
// examples, all in Chinese. Built from the parser's commands and options, so that it lists what
// the parser takes, with a synopsis and examples of each command's own.
std::string helpText(const CLI::App* command);

}  // namespace kestro::cli
