/*
 * Cuts a command line in two after the verb `shell` and that verb's own options, keeping the
 * second part word for word. With any other verb the whole line stays with the parser.
 */
#include "cli/shell_words.h"

#include <algorithm>
#include <cstddef>

namespace kestro::cli {

namespace {

bool takesValue(const std::string& option) { return option == "-s" || option == "--serial" || option == "--jobs"; }

// When a value-taking option is the last word, the result is args.size() + 1, so a caller must
// test with >=.
size_t verbIndex(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') i += takesValue(args[i]) ? 2 : 1;
    return i;
}

}  // namespace

SplitCommandLine splitShellCommand(const std::vector<std::string>& args) {
    size_t i = verbIndex(args);
    if (i >= args.size() || args[i] != "shell") return {args, {}};
    size_t j = i + 1;
    while (j < args.size()) {
        if (args[j] == "--timeout") {
            j += 2;
        } else if (args[j].rfind("--timeout=", 0) == 0 || args[j] == "-h" || args[j] == "--help") {
            j += 1;
        } else {
            break;
        }
    }
    // A final `--timeout` without a value left j one past the end; the iterators below need it
    // clamped.
    j = std::min(j, args.size());
    std::vector<std::string> own(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(j));
    if (j < args.size() && args[j] == "--") ++j;
    return {std::move(own), std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(j), args.end())};
}

}  // namespace kestro::cli
