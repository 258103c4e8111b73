#include "adb/services/text_input.h"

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

}  // namespace kestro::adb
