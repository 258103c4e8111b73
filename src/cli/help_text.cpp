/*
 * Builds a help page from two sources: the parser supplies names, descriptions, arguments and
 * options, and a fixed table supplies the synopsis, the examples and which global options matter.
 * The two are joined by the command's path below the root, so a renamed command needs its table
 * entry renamed as well. Small helpers turn the parser's options into rows and the rows into
 * aligned columns, and helpText() puts the sections together in a fixed order.
 */
#include "cli/help_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kestro::cli {

namespace {

// Which of the global options mean something to a command.
enum GlobalUse : unsigned {
    // Each value is one bit, so that a table entry can combine them with | and helpText() can test
    // them one at a time; a new value must be the next power of two.
    kUsesSerial = 1,     // -s: the box
    kUsesManyBoxes = 2,  // -s several times, --all, --jobs
    kUsesJson = 4,       // --json
};

struct CommandHelp {
    // Must equal what commandPath() gives for the command, words separated by one space.
    std::string_view path;  // "" for the top, "helper install" for a command below another
    std::string_view synopsis;
    unsigned globals;
    std::string_view examples;
};

// Searched by path, so the order of entries does not matter. With globals 0 the page has no
// section of global options, even where the synopsis names --json, as for "scan". The entry with
// the empty path is the top page, whose globals are not used for that section because its own
// option list already shows them.
constexpr CommandHelp kCommandHelp[] = {
    {"", "kestro [全局选项] 命令 [参数 …]", kUsesSerial | kUsesManyBoxes | kUsesJson,
     "kestro scan --prefix 192.168.1\n"
     "kestro connect 192.168.1.20\n"
     "kestro key home\n"
     "kestro -s 192.168.1.21 text \"hello world\"\n"
     "kestro install app.apk\n"
     "kestro -s 192.168.1.20 -s 192.168.1.21 install a.apk b.apk\n"
     "kestro --all reboot\n"
     "kestro help install"},
    {"connect", "kestro connect [HOST]", kUsesSerial, "kestro connect 192.168.1.20\nkestro connect 192.168.1.20:5556"},
    {"fingerprint", "kestro fingerprint", 0, "kestro fingerprint"},
    {"shell", "kestro [-s HOST] shell [--timeout SECONDS] [--] [COMMAND …]", kUsesSerial | kUsesManyBoxes | kUsesJson,
     "kestro shell                      （在终端里打开盒子上的交互式 shell，exit 退出）\n"
     "kestro shell 'ls /sdcard'\n"
     "kestro shell -- pm list packages -3\n"
     "echo hi | kestro shell cat\n"
     "kestro shell --timeout 30 -- logcat -d > log.txt"},
    {"key", "kestro [-s HOST …] key KEY …", kUsesSerial | kUsesManyBoxes | kUsesJson,
     "kestro key home\nkestro key down down ok\nkestro -s 192.168.1.20 -s 192.168.1.21 key power"},
    {"text", "kestro [-s HOST …] text TEXT …", kUsesSerial | kUsesManyBoxes | kUsesJson,
     "kestro text \"hello world\"\nkestro text 你好"},
    {"push", "kestro [-s HOST …] push LOCAL REMOTE", kUsesSerial | kUsesManyBoxes | kUsesJson,
     "kestro push movie.mp4 /sdcard/Movies/\nkestro --all push config.json /sdcard/app/config.json"},
    {"install", "kestro [-s HOST …] install [--downgrade] [--replace] FILE …", kUsesSerial | kUsesManyBoxes | kUsesJson,
     "kestro install app.apk\nkestro -s 192.168.1.20 -s 192.168.1.21 install a.apk b.apk\n"
     "kestro install --downgrade old.apk\nkestro --all --json install app.apk"},
    {"uninstall", "kestro [-s HOST …] uninstall PACKAGE", kUsesSerial | kUsesManyBoxes | kUsesJson,
     "kestro uninstall com.example.app"},
    {"reboot", "kestro [-s HOST …] reboot", kUsesSerial | kUsesManyBoxes | kUsesJson, "kestro reboot\nkestro --all reboot"},
    {"scan", "kestro scan [--prefix A.B.C | --interface NAME] [--port PORT] [--json]", 0,
     "kestro scan\nkestro scan --prefix 192.168.1\nkestro scan --interface wlan0 --json"},
    {"devices", "kestro devices [--json]", 0, "kestro devices\nkestro devices --json"},
    {"add", "kestro add HOST [--name NAME]", 0, "kestro add 192.168.1.20 --name 客厅电视"},
    {"remove", "kestro remove HOST", 0, "kestro remove 192.168.1.20"},
    {"clear", "kestro clear", 0, "kestro clear"},
    {"remote", "kestro [-s HOST] remote", kUsesSerial, "kestro remote\nkestro -s 192.168.1.20 remote"},
    {"helper", "kestro [-s HOST] helper status | install [--helper-dir DIR] | remove", kUsesSerial,
     "kestro helper status\nkestro helper install\nkestro helper remove"},
    {"helper status", "kestro [-s HOST] helper status", kUsesSerial, "kestro helper status"},
    {"helper install", "kestro [-s HOST] helper install [--helper-dir DIR]", kUsesSerial,
     "kestro helper install\nkestro helper install --helper-dir ./helper"},
    {"helper remove", "kestro [-s HOST] helper remove", kUsesSerial, "kestro helper remove"},
    {"help", "kestro help [COMMAND …]", 0, "kestro help\nkestro help install\nkestro help helper install"},
};

// Walks up from the command and puts each parent's name in front. The root has no parent and ends
// the loop, so its name is left out: "install" below "helper" gives "helper install", and the root
// itself gives "".
std::string commandPath(const CLI::App* command) {
    std::string path;
    for (const CLI::App* at = command; at && at->get_parent(); at = at->get_parent()) {
        path = path.empty() ? at->get_name() : at->get_name() + " " + path;
    }
    return path;
}

// The global options are defined on the root, so a command's page has to fetch them from there.
const CLI::App* rootOf(const CLI::App* command) {
    while (command->get_parent()) command = command->get_parent();
    return command;
}

// "-s, --serial HOST" as the first column of an option's line.
std::string optionColumn(const CLI::Option* option) {
    std::string names;
    // The separator depends on what is already there: the first name gets none, later ones a
    // comma. Short names go first, so a lone long name starts the column without a comma.
    for (const auto& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
    for (const auto& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
    const std::string type = option->get_type_name();
    // A flag takes no value and has type size 0, so no value name is put after it.
    if (option->get_type_size() != 0 && !type.empty()) names += " " + type;
    return names;
}

std::string positionalColumn(const CLI::Option* option) {
    std::string column = option->get_type_name();
    // An argument that accepts more than one value is marked with an ellipsis, as in the synopses.
    if (option->get_items_expected_max() > 1) column += " …";
    return column;
}

// Lines of two columns, the second starting at one place for all of them.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t width = 0;
    // A first pass finds the widest first column, since no row can be padded before that is known.
    // With "add" and "uninstall" the width is 9, so "add" gets 9 - 3 + 2 = 8 spaces and
    // "uninstall" gets 2.
    for (const auto& [first, second] : rows) width = std::max(width, first.size());
    std::string text;
    for (const auto& [first, second] : rows) {
        text += "  " + first + std::string(width - first.size() + 2, ' ') + second + "\n";
    }
    return text;
}

std::string indented(std::string_view lines) {
    std::string text;
    for (size_t start = 0; start < lines.size();) {
        // On the last line find() returns npos, which min() turns into the end of the text. For
        // "a\nb" the pieces are 0 to 1 and 2 to 3; start then becomes 4 and the loop ends. A final
        // line break adds no blank line.
        size_t end = std::min(lines.find('\n', start), lines.size());
        text += "  " + std::string(lines.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return text;
}

}  // namespace

// Sections without content are left out together with their headings. A command that the table
// lacks still gets its description, arguments, options and subcommands, but no synopsis, global
// options or examples.
std::string helpText(const CLI::App* command) {
    const std::string path = commandPath(command);
    const CommandHelp* help = nullptr;
    for (const auto& entry : kCommandHelp) {
        if (entry.path == path) help = &entry;
    }
    std::string text;
    if (path.empty()) text += command->get_description() + "\n";
    else text += "kestro " + path + "：" + command->get_description() + "\n";
    if (help) text += "\n用法：" + std::string(help->synopsis) + "\n";

    std::vector<std::pair<std::string, std::string>> arguments;
    std::vector<std::pair<std::string, std::string>> options;
    for (const auto* option : command->get_options()) {
        // Arguments given by position and named options go to separate lists, because each has its
        // own heading and its own form of first column.
        if (option->get_positional()) arguments.emplace_back(positionalColumn(option), option->get_description());
        else options.emplace_back(optionColumn(option), option->get_description());
    }
    if (!arguments.empty()) text += "\n参数：\n" + columns(arguments);

    std::vector<std::pair<std::string, std::string>> commands;
    // The empty filter asks for every subcommand that is defined; the overload without an argument
    // would give just those found while parsing, which is not what help should list.
    for (const auto* sub : command->get_subcommands({})) commands.emplace_back(sub->get_name(), sub->get_description());
    if (!commands.empty()) text += "\n命令：\n" + columns(commands);

    if (!options.empty()) text += "\n选项：\n" + columns(options);

    // The global options a command takes, listed under the command as well.
    if (!path.empty() && help && help->globals != 0) {
        std::vector<std::pair<std::string, std::string>> globals;
        for (const auto* option : rootOf(command)->get_options()) {
            // For an option with both forms get_name() gives the long one, so "-s, --serial" is
            // compared as "--serial".
            const std::string name = option->get_name();
            // An entry with kUsesSerial alone, such as "connect", lists --serial but not --all,
            // --jobs or --json; one with all three bits, such as "key", lists the four of them.
            const bool applies = (name == "--serial" && (help->globals & kUsesSerial)) ||
                                 ((name == "--all" || name == "--jobs") && (help->globals & kUsesManyBoxes)) ||
                                 (name == "--json" && (help->globals & kUsesJson));
            if (applies) globals.emplace_back(optionColumn(option), option->get_description());
        }
        if (!globals.empty()) text += "\n全局选项（写在命令前后都可以）：\n" + columns(globals);
    }
    if (help && !help->examples.empty()) text += "\n例子：\n" + indented(help->examples);
    if (path.empty()) text += "\n运行 “kestro help 命令” 或 “kestro 命令 --help” 查看每个命令的用法。\n";
    return text;
}

}  // namespace kestro::cli
