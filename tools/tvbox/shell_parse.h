#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::tvbox {

// One piece of a shell word: literal text, or an expansion that is only known when the command
// runs: a parameter (`$?`, `$NAME`, `${NAME}`) or a command substitution (`$(…)`).
struct WordPiece {
    enum class Kind { literal, parameter, command };
    Kind kind = Kind::literal;
    std::string text;     // the literal text, the parameter's name ("?" for the status), or the command line
    bool quoted = false;  // an expansion inside double quotes is not split into fields
};

// A word after quote removal; expansions stay pieces of their own until the command runs.
struct ShellWord {
    std::vector<WordPiece> pieces;
    bool quoted = false;  // some of it was quoted, so it stays a word even when it expands to nothing
    // Set when the word has the form NAME=value with NAME unquoted; the value is what follows "=".
    std::optional<std::string> assignmentName;

    bool isLiteral() const;
    std::string literalText() const;  // the literal pieces only
};

// NAME=value before a command's words.
struct Assignment {
    std::string name;
    ShellWord value;
};

struct Redirection {
    enum class Kind {
        truncate,   // N> target
        append,     // N>> target
        duplicate,  // N>&M
        close,      // N>&-
        input,      // N< source; no command reads standard input, so only its existence matters
    };
    int fd = 1;
    Kind kind = Kind::truncate;
    ShellWord target;  // truncate, append and input
    int sourceFd = 1;  // duplicate
};

struct SimpleCommand {
    std::vector<Assignment> assignments;
    std::vector<ShellWord> words;
    std::vector<Redirection> redirections;  // in the order written, which is the order applied
    bool empty() const { return assignments.empty() && words.empty() && redirections.empty(); }
};

// How a command joins the one before it.
enum class Connector {
    sequence,  // first command, ";" or a line break
    andIf,     // "&&"
    orIf,      // "||"
};

struct CommandStep {
    Connector connector = Connector::sequence;
    SimpleCommand command;
};

struct ShellSyntaxError {
    std::string message;  // printed after "sh: "
};

using ParsedCommandLine = std::variant<std::vector<CommandStep>, ShellSyntaxError>;

// Parses the subset of sh that ADB clients send: simple commands joined by ";", "&&", "||" and line
// breaks; single and double quotes and backslashes; `$?`, `$NAME`, `${NAME}` and `$(…)`; NAME=value
// assignments; redirections of descriptors 0-9 (">", ">>", "<", "N>&M", "N>&-"). No pipes,
// background jobs, subshells, backquotes, arithmetic, globbing, functions or control structures.
// The whole line is parsed before anything runs (command substitutions included), so a syntax
// error anywhere means no command runs, as with a real shell given `sh -c`.
ParsedCommandLine parseCommandLine(std::string_view line);

// True for a name a shell variable may have: a letter or "_", then letters, digits and "_".
bool isVariableName(std::string_view name);

}  // namespace kestro::tvbox
