#include "cli/usage_errors.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::cli {

namespace {

// How a missing argument is named, by the name it was added under.
constexpr std::pair<std::string_view, std::string_view> kArgumentLabels[] = {
    {"keys", "按键"}, {"text", "要输入的文字"}, {"local", "本地文件"}, {"remote", "设备上的路径"},
    {"files", "APK 文件"}, {"host", "设备地址"}, {"package", "包名"},
};

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += separator;
        text += word;
    }
    return text;
}

// "helper " for a command below the top, so that texts name what the user typed.
std::string pathOf(const CLI::App* command) {
    std::string path;
    for (const CLI::App* at = command; at && at->get_parent(); at = at->get_parent()) path = at->get_name() + " " + path;
    return path;
}

std::string subcommandNames(const CLI::App* command) {
    std::vector<std::string> names;
    for (const auto* sub : command->get_subcommands({})) names.push_back(sub->get_name());
    return joined(names, "、");
}

// `command` needs a command of its own and got none: either a word it does not know stands where
// that command goes (the parser hands such words up to the top), or there is none.
std::string missingSubcommand(const CLI::App* app, const CLI::App* command) {
    // An option the parser did not know is the first thing to fix ("kestro --bogus").
    std::vector<std::string> unknownOptions;
    for (const auto& word : app->remaining(true)) {
        if (word.size() > 1 && word[0] == '-') unknownOptions.push_back(word);
    }
    if (!unknownOptions.empty()) return "不认识的选项：" + joined(unknownOptions, " ");
    std::vector<std::string> words;
    for (const auto& word : app->remaining(true)) {
        if (word.empty() || word[0] != '-') words.push_back(word);
    }
    const std::string path = pathOf(command);
    if (!words.empty()) {
        if (path.empty()) return "不认识的命令：" + words.front();
        return "不认识的命令：" + path + words.front() + "（可用：" + subcommandNames(command) + "）";
    }
    if (path.empty()) return "缺少命令";
    return "缺少命令：" + path + "后面要写 " + subcommandNames(command) + " 之一";
}

std::string missingArgument(const CLI::App* command) {
    for (const auto* option : command->get_options()) {
        if (!option->get_required() || option->count() > 0) continue;
        const std::string name = option->get_name();
        for (const auto& [known, label] : kArgumentLabels) {
            if (known == name) return "缺少" + std::string(label);
        }
        return "缺少 " + name;
    }
    return "缺少参数";
}

std::string leftOver(const CLI::App* app) {
    const std::vector<std::string> words = app->remaining(true);
    const bool allOptions = !words.empty() && std::all_of(words.begin(), words.end(), [](const std::string& word) {
        return word.size() > 1 && word[0] == '-';
    });
    if (allOptions) return "不认识的选项：" + joined(words, " ");
    return "多余的参数：" + joined(words, " ") + "（有空格的文字请加引号）";
}

std::string exclusion(const CLI::App* command) {
    for (const CLI::App* at = command; at; at = at->get_parent()) {
        for (const auto* option : at->get_options()) {
            if (option->count() == 0) continue;
            for (const auto* other : option->get_excludes()) {
                if (other->count() > 0) return option->get_name() + " 和 " + other->get_name() + " 只能用一个";
            }
        }
    }
    return "有两个选项只能用一个";
}

// An option that takes a value and got none: the error's text begins with the option's name.
std::string missingValue(const CLI::App* command, const CLI::Error& error) {
    const std::string what = error.what();
    const std::string name = what.substr(0, what.find(':'));
    for (const CLI::App* at = command; at; at = at->get_parent()) {
        const CLI::Option* option = at->get_option_no_throw(name);
        if (!option) continue;
        std::string names;
        for (const auto& shortName : option->get_snames()) names += "-" + shortName + "/";
        for (const auto& longName : option->get_lnames()) names += "--" + longName + "/";
        if (!names.empty()) names.pop_back();
        return "选项 " + names + " 后面缺少值（要写 " + option->get_type_name() + "）";
    }
    return "有个选项后面缺少值";
}

}  // namespace

const CLI::App* reachedCommand(const CLI::App* app) {
    for (;;) {
        auto taken = app->get_subcommands();
        if (taken.empty()) return app;
        app = taken.front();
    }
}

std::string usageErrorText(const CLI::App* app, const CLI::Error& error) {
    const CLI::App* command = reachedCommand(app);
    if (dynamic_cast<const CLI::RequiredError*>(&error)) {
        if (command->get_require_subcommand_min() > 0 && command->get_subcommands().empty()) return missingSubcommand(app, command);
        return missingArgument(command);
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) return leftOver(app);
    if (dynamic_cast<const CLI::ExcludesError*>(&error)) return exclusion(command);
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) return missingValue(command, error);
    // A kind this command line does not provoke with its own options: the parser's words.
    return "参数有误：" + std::string(error.what());
}

std::string usageFailureMessage(const CLI::App* app, const CLI::Error& error) {
    const std::string path = pathOf(reachedCommand(app));
    return usageErrorText(app, error) + "\n运行 “kestro " + (path.empty() ? std::string("help") : "help " + path.substr(0, path.size() - 1)) + "” 查看用法\n";
}

}  // namespace kestro::cli
