#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::tvbox {

// One piece of a shell word: literal text, or `$?`, which is only known when the command runs.
struct WordPiece {
    enum class Kind { Literal, LastStatus };
    Kind kind = Kind::Literal;
    std::string text;
};

// A word after quote removal; `$?` stays a piece of its own until expansion.
struct ShellWord {
    std::vector<WordPiece> pieces;
    std::string expand(int lastStatus) const;
};

struct Redirection {
    enum class Kind {
        Truncate,   // N> target
        Append,     // N>> target
        Duplicate,  // N>&M
        Close,      // N>&-
        Input,      // N< source; no command reads standard input, so only its existence matters
    };
    int fd = 1;
    Kind kind = Kind::Truncate;
    ShellWord target;  // Truncate, Append and Input
    int sourceFd = 1;  // Duplicate
};

struct SimpleCommand {
    std::vector<ShellWord> words;
    std::vector<Redirection> redirections;  // in the order written, which is the order applied
    bool empty() const { return words.empty() && redirections.empty(); }
};

// How a command joins the one before it.
enum class Connector {
    Sequence,  // first command, ";" or a line break
    And,       // "&&"
    Or,        // "||"
};

struct CommandStep {
    Connector connector = Connector::Sequence;
    SimpleCommand command;
};

struct ShellSyntaxError {
    std::string message;  // printed after "sh: "
};

using ParsedCommandLine = std::variant<std::vector<CommandStep>, ShellSyntaxError>;

// Parses the subset of sh that ADB clients send. The whole line is parsed before anything runs, so a
// syntax error anywhere means no command runs, as with a real shell given `sh -c`.
ParsedCommandLine parseCommandLine(std::string_view line);

}  // namespace kestro::tvbox
