#pragma once

#include <string>
#include <vector>

namespace kestro::cli {

// A command line with the words that belong to a box's shell taken out.
struct SplitCommandLine {
    std::vector<std::string> own;         // for the parser
    std::vector<std::string> shellWords;  // the command for `kestro shell`, as typed
};

// The words of `shell` after its own options belong to the box's shell, whatever they look like
// ("ls -l", "-s", "--help"), so they are cut off before the parser sees the command line. An
// optional "--" ends the options; global options go before `shell`. The verb is the first word that is neither a global option nor
// the value of one (-s, --jobs).
SplitCommandLine splitShellCommand(const std::vector<std::string>& args);

}  // namespace kestro::cli
