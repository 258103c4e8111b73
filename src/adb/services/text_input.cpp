#include "adb/services/text_input.h"

#include <stdexcept>

namespace kestro::adb {

std::string inputTextCommand(std::string_view text) {
    std::string command = "input text '";
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ') {
            command += "%s";
        } else if (c == '\'') {
            command += "'\\''";
        } else if (c == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            command += "%' && input text '";
        } else {
            command += c;
        }
    }
    command += "'";
    return command;
}

std::vector<std::string> inputTextCommands(std::string_view text, size_t maxCommandBytes) {
    // What inputTextCommand() makes of each character at most: "input text ''" around the piece,
    // a space as "%s", a "'" as '\'', and a "%" before "s" as "%' && input text '". The estimate
    // is exact except for a "%" whose "s" falls into the next piece, so no piece is too long.
    constexpr size_t kFrame = 13;
    constexpr size_t kSplitPercent = 18;
    std::string whole = inputTextCommand(text);
    if (whole.size() <= maxCommandBytes) return {std::move(whole)};
    if (maxCommandBytes < kFrame + kSplitPercent + 1) {
        throw std::invalid_argument("a text command does not fit in " + std::to_string(maxCommandBytes) + " bytes");
    }
    auto typedLength = [&](size_t i) -> size_t {
        char c = text[i];
        if (c == ' ') return 2;
        if (c == '\'') return 4;
        if (c == '%' && i + 1 < text.size() && text[i + 1] == 's') return kSplitPercent;
        return 1;
    };
    auto continuesCharacter = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };

    std::vector<std::string> commands;
    size_t start = 0;
    size_t length = kFrame;
    size_t lastBoundary = 0;  // where the piece may end: before a character's first byte
    for (size_t i = 0; i < text.size(); ++i) {
        if (!continuesCharacter(i)) lastBoundary = i;
        size_t added = typedLength(i);
        if (length + added > maxCommandBytes && lastBoundary > start) {
            commands.push_back(inputTextCommand(text.substr(start, lastBoundary - start)));
            length = kFrame;
            for (size_t j = lastBoundary; j < i; ++j) length += typedLength(j);
            start = lastBoundary;
        }
        length += added;
    }
    if (start < text.size()) commands.push_back(inputTextCommand(text.substr(start)));
    return commands;
}

}  // namespace kestro::adb
