#include "tvbox/shell_parse.h"

#include <optional>

namespace kestro::tvbox {

std::string ShellWord::expand(int lastStatus) const {
    std::string text;
    for (const auto& piece : pieces) {
        if (piece.kind == WordPiece::Kind::LastStatus) text += std::to_string(lastStatus);
        else text += piece.text;
    }
    return text;
}

namespace {

struct Token {
    enum class Type { Word, Redirect, Separator, And, Or, LineBreak };
    Type type = Type::Word;
    ShellWord word;
    Redirection redirection;  // Redirect: everything but the target, which is the next word
};

struct SyntaxFailure {
    std::string message;
};

// Splits a command line into words and operators, doing quote removal on the way. Errors are thrown
// as SyntaxFailure and turned into a ShellSyntaxError by parseCommandLine.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view line) : s_(line) {}

    std::vector<Token> run() {
        while (i_ < s_.size()) step();
        finishWord();
        return std::move(tokens_);
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

    [[noreturn]] static void fail(std::string message) { throw SyntaxFailure{std::move(message)}; }
    [[noreturn]] static void unsupported(std::string_view what) {
        fail(std::string(what) + " is not supported by this shell");
    }

    char peek(size_t ahead = 1) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

    void appendLiteral(char c) {
        inWord_ = true;
        auto& pieces = word_.pieces;
        if (pieces.empty() || pieces.back().kind != WordPiece::Kind::Literal) pieces.push_back({});
        pieces.back().text += c;
    }
    void appendStatus() {
        inWord_ = true;
        word_.pieces.push_back({WordPiece::Kind::LastStatus, {}});
    }
    void finishWord() {
        if (!inWord_) return;
        Token token;
        token.word = std::move(word_);
        tokens_.push_back(std::move(token));
        word_ = {};
        inWord_ = false;
        quoted_ = false;
    }
    void pushOperator(Token::Type type) {
        finishWord();
        Token token;
        token.type = type;
        tokens_.push_back(std::move(token));
    }

    // A word made only of unquoted digits directly before ">" names the descriptor being redirected.
    std::optional<int> takeDescriptorNumber() {
        if (!inWord_ || quoted_ || word_.pieces.size() != 1 || word_.pieces[0].kind != WordPiece::Kind::Literal) {
            return std::nullopt;
        }
        const std::string& text = word_.pieces[0].text;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        if (text.size() != 1) fail("bad file descriptor " + text);
        int fd = text[0] - '0';
        word_ = {};
        inWord_ = false;
        return fd;
    }

    void step() {
        char c = s_[i_];
        if (isBlank(c)) {
            finishWord();
            ++i_;
        } else if (c == '\n') {
            pushOperator(Token::Type::LineBreak);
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
                quoted_ = true;
                i_ += 2;
            }
        } else if (c == '$' && peek() == '?') {
            appendStatus();
            i_ += 2;
        } else if (c == '$' && peek() == '(') {
            unsupported("command substitution");
        } else if (c == '`') {
            unsupported("command substitution");
        } else if (c == ';') {
            if (peek() == ';') fail("syntax error: ';;' unexpected");
            pushOperator(Token::Type::Separator);
            ++i_;
        } else if (c == '&') {
            if (peek() != '&') unsupported("'&' (background jobs)");
            pushOperator(Token::Type::And);
            i_ += 2;
        } else if (c == '|') {
            if (peek() != '|') unsupported("'|' (pipes)");
            pushOperator(Token::Type::Or);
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
        size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) fail("syntax error: unterminated quoted string");
        inWord_ = true;
        quoted_ = true;
        for (size_t k = i_ + 1; k < close; ++k) appendLiteral(s_[k]);
        i_ = close + 1;
    }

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
                appendLiteral('\\');
                ++i_;
                continue;
            }
            if (c == '$' && peek() == '?') {
                appendStatus();
                i_ += 2;
                continue;
            }
            if ((c == '$' && peek() == '(') || c == '`') unsupported("command substitution");
            appendLiteral(c);
            ++i_;
        }
    }

    void redirect() {
        Token token;
        token.type = Token::Type::Redirect;
        if (auto fd = takeDescriptorNumber()) token.redirection.fd = *fd;
        else finishWord();
        ++i_;
        token.redirection.kind = Redirection::Kind::Truncate;
        if (i_ < s_.size() && s_[i_] == '>') {
            token.redirection.kind = Redirection::Kind::Append;
            ++i_;
        } else if (i_ < s_.size() && s_[i_] == '|') {
            ++i_;  // ">|" overrides noclobber, which this shell never sets
        }
        if (i_ < s_.size() && s_[i_] == '&') {
            if (token.redirection.kind == Redirection::Kind::Append) fail("syntax error: '>>&' unexpected");
            token.redirection.kind = Redirection::Kind::Duplicate;
            ++i_;
        }
        tokens_.push_back(std::move(token));
    }

    // "N< source", as clients append "</dev/null" to commands that must not wait for input.
    void inputRedirect() {
        Token token;
        token.type = Token::Type::Redirect;
        token.redirection.fd = 0;
        if (auto fd = takeDescriptorNumber()) token.redirection.fd = *fd;
        else finishWord();
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '&' || s_[i_] == '>')) {
            unsupported(std::string("'<") + s_[i_] + "'");
        }
        token.redirection.kind = Redirection::Kind::Input;
        tokens_.push_back(std::move(token));
    }

    std::string_view s_;
    size_t i_ = 0;
    std::vector<Token> tokens_;
    ShellWord word_;
    bool inWord_ = false;
    bool quoted_ = false;
};

bool isLiteral(const ShellWord& word) {
    for (const auto& piece : word.pieces) {
        if (piece.kind != WordPiece::Kind::Literal) return false;
    }
    return true;
}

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
        case Token::Type::Word:
            current.command.words.push_back(std::move(token.word));
            break;
        case Token::Type::Redirect: {
            if (k + 1 >= tokens.size() || tokens[k + 1].type != Token::Type::Word) {
                throw SyntaxFailure{"syntax error: redirection without a target"};
            }
            Redirection redirection = std::move(token.redirection);
            ShellWord target = std::move(tokens[++k].word);
            if (redirection.kind == Redirection::Kind::Duplicate) {
                std::string text = target.expand(0);
                if (!isLiteral(target)) throw SyntaxFailure{"syntax error: bad file descriptor " + text};
                if (text == "-") {
                    redirection.kind = Redirection::Kind::Close;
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
        case Token::Type::LineBreak:
            // Blank lines, and a line break after "&&" or "||", continue the list.
            if (!current.command.empty()) endCommand(Connector::Sequence);
            break;
        case Token::Type::Separator:
            if (current.command.empty()) throw SyntaxFailure{"syntax error: ';' unexpected"};
            endCommand(Connector::Sequence);
            break;
        case Token::Type::And:
        case Token::Type::Or: {
            bool isAnd = token.type == Token::Type::And;
            if (current.command.empty()) {
                throw SyntaxFailure{std::string("syntax error: '") + (isAnd ? "&&" : "||") + "' unexpected"};
            }
            endCommand(isAnd ? Connector::And : Connector::Or);
            break;
        }
        }
    }
    if (!current.command.empty()) {
        steps.push_back(std::move(current));
    } else if (current.connector != Connector::Sequence) {
        throw SyntaxFailure{"syntax error: unexpected end of input"};
    }
    return steps;
}

}  // namespace

ParsedCommandLine parseCommandLine(std::string_view line) {
    try {
        return buildSteps(Tokenizer(line).run());
    } catch (SyntaxFailure& failure) {
        return ShellSyntaxError{std::move(failure.message)};
    }
}

}  // namespace kestro::tvbox
