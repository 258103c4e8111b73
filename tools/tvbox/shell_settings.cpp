// `ime` (input methods) and `settings`, over the box's DeviceState.

#include "tvbox/device_state.h"
#include "tvbox/shell_command.h"

#include <algorithm>
#include <cctype>

namespace kestro::tvbox {

namespace {

// Goes to printError with status 1 when runInputMethods matches no form it knows, so a missing ID
// or a second operand ends here just as an unknown command does.
constexpr std::string_view kImeHelp =
    "ime <command>:\n"
    "  list [-a] [-s]\n"
    "    prints all enabled input methods.\n"
    "      -a: see all input methods\n"
    "      -s: only a single summary line of each\n"
    "  enable [--user <USER_ID>] <ID>\n"
    "    allows the given input method ID to be used.\n"
    "  disable [--user <USER_ID>] <ID>\n"
    "    disallows the given input method ID to be used.\n"
    "  set [--user <USER_ID>] <ID>\n"
    "    switches to the given input method ID.\n";

// The fallback text of runSettings for an unknown command, an unknown namespace or a wrong number
// of operands. The help command gets it by the same path, but with status 0.
constexpr std::string_view kSettingsHelp =
    "Settings provider (settings) commands:\n"
    "  help\n"
    "      Print this help text.\n"
    "  get [--user <USER_ID> | current] NAMESPACE KEY\n"
    "      Retrieve the current value of KEY.\n"
    "  put [--user <USER_ID> | current] NAMESPACE KEY VALUE [TAG] [default]\n"
    "      Change the contents of KEY to VALUE.\n"
    "  delete [--user <USER_ID> | current] NAMESPACE KEY\n"
    "      Delete the entry for KEY.\n"
    "  list [--user <USER_ID> | current] NAMESPACE\n"
    "      Print all defined keys.\n"
    "      NAMESPACE is one of {system, secure, global}, case-insensitive\n";

// The words after the command, without "--user N".
CommandArguments operands(const CommandArguments& arguments) {
    // Words 0 and 1 are the program and its command, so operands start at 2. For example,
    // "settings put --user 0 global k v" gives {global, k, v}.
    CommandArguments words;
    for (size_t k = 2; k < arguments.size(); ++k) {
        // Steps over the option and the word after it, wherever the pair stands. The user is
        // dropped unread, and a trailing --user simply ends the loop.
        if (arguments[k] == "--user") ++k;
        else words.push_back(arguments[k]);
    }
    return words;
}

// The flags come by value so that they live in the coroutine's own frame and outlast its
// suspension at co_await.
asio::awaitable<int> listInputMethods(CommandContext& context, CommandArguments flags) {
    const bool all = std::find(flags.begin(), flags.end(), "-a") != flags.end();
    const bool brief = std::find(flags.begin(), flags.end(), "-s") != flags.end();
    DeviceState& device = context.env().device();
    const auto installed = device.inputMethods();
    const auto enabled = device.enabledInputMethods();
    std::string listing;
    for (const auto& id : installed) {
        // The order of the output is that of the installed list; the enabled list only filters it,
        // and -a turns the filter off.
        if (!all && std::find(enabled.begin(), enabled.end(), id) == enabled.end()) continue;
        // Without -s a device dumps each method's service description; the box gives its id only.
        listing += brief ? id + "\n" : id + ":\n  mId=" + id + "\n";
    }
    co_await context.print(std::move(listing));
    co_return 0;
}

}  // namespace

asio::awaitable<int> runInputMethods(CommandContext& context, CommandArguments arguments) {
    const std::string command = arguments.size() > 1 ? arguments[1] : "";
    const CommandArguments words = operands(arguments);
    if (command == "list") co_return co_await listInputMethods(context, std::move(words));
    DeviceState& device = context.env().device();
    // Exactly one operand is required after --user is taken out; anything else falls through to
    // the help text.
    if ((command == "enable" || command == "disable" || command == "set") && words.size() == 1) {
        const std::string& id = words[0];
        const bool set = command == "set";
        // Checked before any change, so an unknown ID leaves the device's state as it was.
        if (!device.hasInputMethod(id)) {
            // The past form for the message: enable and disable take a "d", while set becomes
            // "selected".
            const std::string action = set ? "selected" : command + "d";
            co_await context.printError("Unknown input method " + id + " cannot be " + action + " for user #0\n");
            co_return 1;
        }
        if (set) {
            device.selectInputMethod(id);
            co_await context.print("Input method " + id + " selected\n");
            co_return 0;
        }
        const bool enable = command == "enable";
        // The call's result is read as the state before the change. If it equals the wanted state,
        // nothing changed: enabling an enabled method says "already enabled", enabling a disabled
        // one "now enabled".
        const bool was = device.setInputMethodEnabled(id, enable);
        const std::string state = std::string(was == enable ? "already " : "now ") + (enable ? "enabled" : "disabled");
        co_await context.print("Input method " + id + ": " + state + "\n");
        co_return 0;
    }
    co_await context.printError(std::string(kImeHelp));
    co_return 1;
}

asio::awaitable<int> runSettings(CommandContext& context, CommandArguments arguments) {
    const std::string command = arguments.size() > 1 ? arguments[1] : "";
    CommandArguments words = operands(arguments);
    if (!words.empty()) {
        // Only the namespace is folded to lower case; keys and values keep theirs. The lambda
        // takes an unsigned char because std::tolower is undefined for negative values, which a
        // plain char can hold.
        std::transform(words[0].begin(), words[0].end(), words[0].begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    const bool validSpace = !words.empty() && (words[0] == "system" || words[0] == "secure" || words[0] == "global");
    DeviceState& device = context.env().device();
    if (validSpace && command == "get" && words.size() == 2) {
        // A key that is not set prints "null" with status 0, so by the output alone it looks the
        // same as a stored value of "null".
        co_await context.print(device.setting(words[0], words[1]).value_or("null") + "\n");
        co_return 0;
    }
    // Three words or more, so that the optional TAG and default are accepted; they have no effect
    // here. Success prints nothing.
    if (validSpace && command == "put" && words.size() >= 3) {
        device.putSetting(words[0], words[1], words[2]);
        co_return 0;
    }
    if (validSpace && command == "delete" && words.size() == 2) {
        // Deleting a missing key is no error: it reports 0 rows and still returns 0.
        const std::string rows = device.deleteSetting(words[0], words[1]) ? "1" : "0";
        co_await context.print("Deleted " + rows + " rows\n");
        co_return 0;
    }
    if (validSpace && command == "list" && words.size() == 1) {
        std::string listing;
        for (const auto& [key, value] : device.settings(words[0])) listing += key + "=" + value + "\n";
        co_await context.print(std::move(listing));
        co_return 0;
    }
    co_await context.printError(std::string(kSettingsHelp));
    co_return command == "help" ? 0 : 1;
}

}  // namespace kestro::tvbox
