// The tokenizer and the grammar of one command line stay in one file: the tokenizer's handling of
// quotes, "$" and "=" decides what the grammar sees, and the two are read together.

#include "tvbox/shell_parse.h"

#include <cctype>
#include <optional>

namespace kestro::tvbox {

// True as well for a word without pieces, which is what '' produces.
bool ShellWord::isLiteral() const {
    for (const auto& piece : pieces) {
        if (piece.kind != WordPiece::Kind::literal) return false;
    }
    return true;
}

// Expansions are left out, so the result is the whole word only when isLiteral holds.
std::string ShellWord::literalText() const {
    std::string text;
    for (const auto& piece : pieces) {
        if (piece.kind == WordPiece::Kind::literal) text += piece.text;
    }
    return text;
}

// The casts are needed because the character functions accept no negative values, which a signed
// char gives for bytes beyond ASCII.
bool isVariableName(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

namespace {

// One element of the flat list that the tokenizer hands to buildSteps. The type tells which of the
// other fields mean anything; operators use neither.
struct Token {
    enum class Type { word, redirect, separator, andIf, orIf, lineBreak };
    Type type = Type::word;
    ShellWord word;
    Redirection redirection;  // redirect: everything but the target, which is the next word
};

// Travels as an exception only inside this file: parse catches it and returns its message as a
// value.
struct SyntaxFailure {
    std::string message;
};

// A client's line is untrusted: the nesting of command substitutions is bounded, so that neither
// parsing nor running them can exhaust the stack.
constexpr int kMaxSubstitutionDepth = 16;

// Declared ahead because the tokenizer calls it for the inside of "$(…)", while parse itself runs
// a tokenizer.
ParsedCommandLine parse(std::string_view line, int depth);

// Splits a command line into words and operators, doing quote removal on the way. Errors are thrown
// as SyntaxFailure and turned into a ShellSyntaxError by parseCommandLine.
class Tokenizer {
public:
    // Keeps a view of the line, not a copy, so the text must outlive the tokenizer.
    Tokenizer(std::string_view line, int depth) : s_(line), depth_(depth) {}

    // Meant to be called once per object, since the tokens are moved out. The last word has no
    // blank or operator behind it to end it, hence the extra finishWord.
    std::vector<Token> run() {
        while (i_ < s_.size()) step();
        finishWord();
        return std::move(tokens_);
    }

private:
    // The carriage return counts as a blank, so lines that end in "\r\n" don't carry it into their
    // last word.
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

    [[noreturn]] static void fail(std::string message) { throw SyntaxFailure{std::move(message)}; }
    [[noreturn]] static void unsupported(std::string_view what) {
        fail(std::string(what) + " is not supported by this shell");
    }

    // Past the end this gives '\0', which equals none of the characters it is compared with, so
    // callers need no length check.
    char peek(size_t ahead = 1) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    // Neighbouring literal characters share one piece, even across quotes: a'b'c becomes the
    // single piece "abc". That is why the checks for descriptor numbers and assignments look at
    // quoted_ besides the pieces.
    void appendLiteral(char c) {
        inWord_ = true;
        auto& pieces = word_.pieces;
        if (pieces.empty() || pieces.back().kind != WordPiece::Kind::literal) pieces.push_back({});
        pieces.back().text += c;
    }
    // Each expansion is a piece of its own and remembers whether it stood in double quotes, which
    // the quoted mark of the whole word can't tell: in "$a"$b only the first one did.
    void appendExpansion(WordPiece::Kind kind, std::string text, bool inQuotes) {
        inWord_ = true;
        word_.pieces.push_back({kind, std::move(text), inQuotes});
    }
    // Does nothing between words, so runs of blanks give no empty words. The test is on inWord_
    // and not on the pieces, because "" has no pieces but is still an argument.
    void finishWord() {
        if (!inWord_) return;
        Token token;
        word_.quoted = quoted_;
        token.word = std::move(word_);
        tokens_.push_back(std::move(token));
        // The next word has to start clean; an assignment name or quote mark left over from this
        // one would change how it is read.
        word_ = {};
        inWord_ = false;
        quoted_ = false;
    }
    // The pending word is closed first, so that in "a;b" the token for "a" comes before the
    // separator.
    void pushOperator(Token::Type type) {
        finishWord();
        Token token;
        token.type = type;
        tokens_.push_back(std::move(token));
    }

    // A word made only of unquoted digits directly before ">" names the descriptor being redirected.
    std::optional<int> takeDescriptorNumber() {
        // "2>x" yields 2, while in "2 >x" the word has already ended and in '2'>x it is quoted, so
        // both leave 2 as an argument. In "a2>x" the letter makes it an ordinary word. Nothing
        // here consumes the ">" itself.
        if (!inWord_ || quoted_ || word_.pieces.size() != 1 || word_.pieces[0].kind != WordPiece::Kind::literal) {
            return std::nullopt;
        }
        const std::string& text = word_.pieces[0].text;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        // Only descriptors 0 to 9 exist here, so "12>x" is an error and isn't read as the argument
        // 12.
        if (text.size() != 1) fail("bad file descriptor " + text);
        int fd = text[0] - '0';
        // The digit is dropped from the word being built; otherwise it would also reach the
        // command as an argument.
        word_ = {};
        inWord_ = false;
        return fd;
    }

    // Handles one construct starting at i_. Each branch must move i_ forward or throw, or run
    // would never end. The order of tests matters: "#" opens a comment only outside a word, so
    // "a#b" stays whole, and the comment stops before the line break, which still becomes a token.
    void step() {
        char c = s_[i_];
        if (isBlank(c)) {
            finishWord();
            ++i_;
        } else if (c == '\n') {
            pushOperator(Token::Type::lineBreak);
            ++i_;
        } else if (c == '#' && !inWord_) {
            while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        } else if (c == '\'') {
            singleQuoted();
        } else if (c == '"') {
            doubleQuoted();
        } else if (c == '\\') {
            if (i_ + 1 >= s_.size()) {
                appendLiteral('\\');
                ++i_;
            } else if (s_[i_ + 1] == '\n') {
                i_ += 2;  // line continuation
            } else {
                appendLiteral(s_[i_ + 1]);
                // An escape counts as quoting for the whole word, so \2>x prints to no descriptor
                // 2 but passes "2" as an argument.
                quoted_ = true;
                i_ += 2;
            }
        } else if (c == '$') {
            dollar(false);
        } else if (c == '`') {
            unsupported("backquoted command substitution (use $(...))");
        } else if (c == '=' && inWord_ && !quoted_ && !word_.assignmentName && word_.pieces.size() == 1 &&
                   word_.pieces[0].kind == WordPiece::Kind::literal && isVariableName(word_.pieces[0].text)) {
            // Set at the first "=" after a valid, unquoted name, so in A=b=c the name is A and the
            // second "=" is ordinary text. The "=" is kept in the word, because in `echo A=b` the
            // word turns out to be a plain argument; buildSteps decides which it is.
            word_.assignmentName = word_.pieces[0].text;
            appendLiteral(c);
            ++i_;
        } else if (c == ';') {
            if (peek() == ';') fail("syntax error: ';;' unexpected");
            pushOperator(Token::Type::separator);
            ++i_;
        } else if (c == '&') {
            if (peek() != '&') unsupported("'&' (background jobs)");
            pushOperator(Token::Type::andIf);
            i_ += 2;
        } else if (c == '|') {
            if (peek() != '|') unsupported("'|' (pipes)");
            pushOperator(Token::Type::orIf);
            i_ += 2;
        } else if (c == '>') {
            redirect();
        } else if (c == '<') {
            inputRedirect();
        } else if (c == '(' || c == ')') {
            unsupported(std::string("'") + c + "' (subshells)");
        } else {
            appendLiteral(c);
            ++i_;
        }
    }

    void singleQuoted() {
        // The next quote ends the text whatever stands before it: a backslash has no meaning in
        // here.
        size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) fail("syntax error: unterminated quoted string");
        // Set here and not left to appendLiteral, which is never called for ''.
        inWord_ = true;
        quoted_ = true;
        for (size_t k = i_ + 1; k < close; ++k) appendLiteral(s_[k]);
        i_ = close + 1;
    }

    // The closing quote doesn't end the word: "a b"c is one word. Expansions still take place
    // inside, but blanks and operators lose their meaning.
    void doubleQuoted() {
        inWord_ = true;
        quoted_ = true;
        ++i_;
        while (true) {
            if (i_ >= s_.size()) fail("syntax error: unterminated quoted string");
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\' && i_ + 1 < s_.size()) {
                char next = s_[i_ + 1];
                // Inside double quotes a backslash only escapes the characters that are special there.
                if (next == '\n') {
                    i_ += 2;
                    continue;
                }
                if (next == '$' || next == '`' || next == '"' || next == '\\') {
                    appendLiteral(next);
                    i_ += 2;
                    continue;
                }
                // Only the backslash is taken; the next round reads the character after it
                // normally. "\n" typed as two characters thus stays two characters.
                appendLiteral('\\');
                ++i_;
                continue;
            }
            if (c == '$') {
                dollar(true);
                continue;
            }
            if (c == '`') unsupported("backquoted command substitution (use $(...))");
            appendLiteral(c);
            ++i_;
        }
    }

    // "$" and what follows it; a "$" that starts no expansion is a literal one.
    void dollar(bool inQuotes) {
        // At the end of the line this is '\0' and the "$" stays literal. So it does before a
        // digit: "$5" is the text "$5", as there are no positional parameters.
        const char next = peek();
        if (next == '?') {
            appendExpansion(WordPiece::Kind::parameter, "?", inQuotes);
            i_ += 2;
        } else if (next == '{') {
            size_t close = s_.find('}', i_ + 2);
            if (close == std::string_view::npos) fail("syntax error: missing '}'");
            std::string name(s_.substr(i_ + 2, close - i_ - 2));
            // Only plain names and "?" are allowed in braces. Forms such as ${x:-y} fail here, and
            // so does ${}, whose name is empty.
            if (name != "?" && !isVariableName(name)) fail("${" + name + "}: bad substitution");
            appendExpansion(WordPiece::Kind::parameter, std::move(name), inQuotes);
            i_ = close + 1;
        } else if (next == '(') {
            if (peek(2) == '(') unsupported("arithmetic expansion");
            commandSubstitution(inQuotes);
        } else if (std::isalpha(static_cast<unsigned char>(next)) || next == '_') {
            // Takes the longest name possible: "$a_b-c" expands a_b and leaves "-c" as text.
            size_t end = i_ + 1;
            while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) ++end;
            appendExpansion(WordPiece::Kind::parameter, std::string(s_.substr(i_ + 1, end - i_ - 1)), inQuotes);
            i_ = end;
        } else {
            appendLiteral('$');
            ++i_;
        }
    }

    // "$(" … ")": the command line inside, found by matching parentheses outside quotes, is
    // parsed now so that its syntax errors stop the whole line, and run when the word expands.
    void commandSubstitution(bool inQuotes) {
        // i_ still points at the "$", so the inner text begins two characters on. The scan uses
        // its own index k, and i_ moves only after the inner line has parsed.
        const size_t start = i_ + 2;
        size_t k = start;
        int depth = 1;
        while (k < s_.size()) {
            char c = s_[k];
            if (c == '\\') {
                // Skipping two may carry k past the end after a final backslash, which is why the
                // check after the loop uses >= and not ==.
                k += 2;
                continue;
            }
            if (c == '\'') {
                size_t close = s_.find('\'', k + 1);
                if (close == std::string_view::npos) fail("syntax error: unterminated quoted string");
                k = close + 1;
                continue;
            }
            if (c == '"') {
                // Quoted text is stepped over so that a parenthesis in it isn't counted: $(echo
                // ")") ends at the last character.
                for (++k; k < s_.size() && s_[k] != '"'; ++k) {
                    if (s_[k] == '\\') ++k;
                }
                if (k >= s_.size()) fail("syntax error: unterminated quoted string");
                ++k;
                continue;
            }
            // For "$(a $(b) c)" the count goes 1, 2, 1, 0, and the scan stops at the outer
            // parenthesis.
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) break;
            ++k;
        }
        if (k >= s_.size()) fail("syntax error: unterminated command substitution");
        std::string inner(s_.substr(start, k - start));
        // Checked before going deeper. The outermost line has depth 0, so sixteen nested levels
        // are accepted and a seventeenth is refused.
        if (depth_ >= kMaxSubstitutionDepth) fail("syntax error: command substitutions nested too deeply");
        ParsedCommandLine parsed = parse(inner, depth_ + 1);
        // The inner parse returns its error as a value; throwing it again ends the outer line too.
        // On success the parsed steps are discarded and the word keeps the inner text.
        if (auto* error = std::get_if<ShellSyntaxError>(&parsed)) fail(error->message);
        appendExpansion(WordPiece::Kind::command, std::move(inner), inQuotes);
        i_ = k + 1;
    }

    // Reads the operator only; buildSteps joins it with the word that follows. "2>>log" gives
    // descriptor 2 and append, and "log" becomes a word token of its own. Without a number the
    // word before ">" is closed, so `echo a>f` keeps "a" as an argument.
    void redirect() {
        Token token;
        token.type = Token::Type::redirect;
        if (auto fd = takeDescriptorNumber()) token.redirection.fd = *fd;
        else finishWord();
        ++i_;
        token.redirection.kind = Redirection::Kind::truncate;
        if (i_ < s_.size() && s_[i_] == '>') {
            token.redirection.kind = Redirection::Kind::append;
            ++i_;
        } else if (i_ < s_.size() && s_[i_] == '|') {
            ++i_;  // ">|" overrides noclobber, which this shell never sets
        }
        if (i_ < s_.size() && s_[i_] == '&') {
            if (token.redirection.kind == Redirection::Kind::append) fail("syntax error: '>>&' unexpected");
            token.redirection.kind = Redirection::Kind::duplicate;
            ++i_;
        }
        tokens_.push_back(std::move(token));
    }

    // "N< source", as clients append "</dev/null" to commands that must not wait for input.
    void inputRedirect() {
        Token token;
        token.type = Token::Type::redirect;
        // Input redirects descriptor 0 unless a digit stands directly before the "<".
        token.redirection.fd = 0;
        if (auto fd = takeDescriptorNumber()) token.redirection.fd = *fd;
        else finishWord();
        ++i_;
        // Refuses here-documents, input duplication and read-write opening by name, instead of
        // reporting a missing target.
        if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '&' || s_[i_] == '>')) {
            unsupported(std::string("'<") + s_[i_] + "'");
        }
        token.redirection.kind = Redirection::Kind::input;
        tokens_.push_back(std::move(token));
    }

    std::string_view s_;
    const int depth_;  // how many command substitutions this line is inside
    size_t i_ = 0;
    std::vector<Token> tokens_;
    // The word being built, shared by all the methods above. inWord_ tells an empty word from no
    // word, and quoted_ says whether any part of it was quoted or escaped; finishWord resets the
    // three together.
    ShellWord word_;
    bool inWord_ = false;
    bool quoted_ = false;
};

// Groups the tokens into commands, each holding the connector that stands before it. "a && b || c"
// gives a with the default connector, b with andIf and c with orIf. An operator thus closes one
// command and already marks the next.
std::vector<CommandStep> buildSteps(std::vector<Token> tokens) {
    std::vector<CommandStep> steps;
    CommandStep current;
    auto endCommand = [&](Connector next) {
        steps.push_back(std::move(current));
        current = CommandStep{};
        current.connector = next;
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
        Token& token = tokens[k];
        switch (token.type) {
        case Token::Type::word:
            // In `A=1 B=2 cmd C=3` the first two words assign, while C=3 comes after "cmd" and is
            // an argument.
            if (current.command.words.empty() && token.word.assignmentName) {
                // Only before the command's first word does NAME=value assign.
                Assignment assignment;
                // The name has to be copied before the next line moves the word it belongs to.
                assignment.name = *token.word.assignmentName;
                assignment.value = std::move(token.word);
                // Cuts the name and its "=" off the value: "A=1" leaves "1", and for A=$x the
                // first piece becomes empty, followed by the expansion. The tokenizer sets a name
                // only when the first piece is literal and begins with it, so the piece exists.
                assignment.value.pieces[0].text.erase(0, assignment.name.size() + 1);
                current.command.assignments.push_back(std::move(assignment));
            } else {
                current.command.words.push_back(std::move(token.word));
            }
            break;
        case Token::Type::redirect: {
            // A line break or operator after the ">" counts as no target, just like the end of the
            // line.
            if (k + 1 >= tokens.size() || tokens[k + 1].type != Token::Type::word) {
                throw SyntaxFailure{"syntax error: redirection without a target"};
            }
            Redirection redirection = std::move(token.redirection);
            // Advancing k consumes the target, so it doesn't also become an argument or an
            // assignment.
            ShellWord target = std::move(tokens[++k].word);
            // The source descriptor is settled now and can't come from an expansion: "2>&1" copies
            // 1 to 2, "2>&-" closes 2, and "2>&$x" is an error.
            if (redirection.kind == Redirection::Kind::duplicate) {
                std::string text = target.literalText();
                if (!target.isLiteral()) throw SyntaxFailure{"syntax error: bad file descriptor " + text};
                if (text == "-") {
                    redirection.kind = Redirection::Kind::close;
                } else if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
                    redirection.sourceFd = text[0] - '0';
                } else {
                    throw SyntaxFailure{"syntax error: bad file descriptor " + text};
                }
            } else {
                redirection.target = std::move(target);
            }
            current.command.redirections.push_back(std::move(redirection));
            break;
        }
        case Token::Type::lineBreak:
            // Blank lines, and a line break after "&&" or "||", continue the list.
            if (!current.command.empty()) endCommand(Connector::sequence);
            break;
        case Token::Type::separator:
            // A separator needs a command before it, but none after it: "a;" is complete, while
            // ";a" and "a; ;" fail.
            if (current.command.empty()) throw SyntaxFailure{"syntax error: ';' unexpected"};
            endCommand(Connector::sequence);
            break;
        case Token::Type::andIf:
        case Token::Type::orIf: {
            bool isAnd = token.type == Token::Type::andIf;
            // Also refuses "&&" at the start of a line that follows a finished command, because
            // the line break has already ended that command.
            if (current.command.empty()) {
                throw SyntaxFailure{std::string("syntax error: '") + (isAnd ? "&&" : "||") + "' unexpected"};
            }
            endCommand(isAnd ? Connector::andIf : Connector::orIf);
            break;
        }
        }
    }
    if (!current.command.empty()) {
        // The last command has no operator behind it to close it. If there is none, a connector
        // other than sequence means the line ended after "&&" or "||"; an empty line just gives no
        // steps.
        steps.push_back(std::move(current));
    } else if (current.connector != Connector::sequence) {
        throw SyntaxFailure{"syntax error: unexpected end of input"};
    }
    return steps;
}

// The one place where failures become return values, for the outer line as well as for each
// substitution in it.
ParsedCommandLine parse(std::string_view line, int depth) {
    try {
        return buildSteps(Tokenizer(line, depth).run());
    } catch (SyntaxFailure& failure) {
        return ShellSyntaxError{std::move(failure.message)};
    }
}

}  // namespace

ParsedCommandLine parseCommandLine(std::string_view line) { return parse(line, 0); }

}  // namespace kestro::tvbox
