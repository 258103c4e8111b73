#pragma once

// Runs `kestro` command lines in-process against virtual TV boxes on loopback, with the settings
// and the client key in temporary folders (KESTRO_CONFIG_DIR and KESTRO_DATA_DIR for the whole
// program, and a fresh settings folder for every test).

#include "cli/cli.h"
#include "cli/json_lines.h"

#include "keys/key_manager.h"
#include "platform/app_dirs.h"
#include "platform/durations.h"
#include "platform/runtime.h"
#include "tvbox/box.h"

#include "../discovery/loopback_network.h"
#include "../../support/test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestro::testing {

// Points the app's folders at a temporary place before anything reads them, and makes the one
// client key there (RSA generation is slow; every box trusts the same key).
class CliEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root = makeTempDir("kestro-cli-test");
        ::setenv("KESTRO_CONFIG_DIR", (root / "config").c_str(), 1);
        ::setenv("KESTRO_DATA_DIR", (root / "data").c_str(), 1);
        keys::ADBKeyManager::shared().privateKey();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    static inline std::filesystem::path root;
};

// Every test file of the executable shares the one environment.
inline ::testing::Environment* const cliEnvironment = ::testing::AddGlobalTestEnvironment(new CliEnvironment);

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The JSON lines of an output as one array, each line checked against the one schema of every
// JSON line: every key of kJsonLineKeys, in that order, no other, and a known type.
inline nlohmann::json jsonLinesOf(const std::string& text) {
    nlohmann::json lines = nlohmann::json::array();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto object = nlohmann::ordered_json::parse(line);
        std::vector<std::string> keys;
        for (const auto& item : object.items()) keys.push_back(item.key());
        const std::vector<std::string> expected(std::begin(cli::kJsonLineKeys), std::end(cli::kJsonLineKeys));
        EXPECT_EQ(keys, expected) << line;
        const std::string type = object.value("type", "");
        EXPECT_TRUE(type == "step" || type == "summary" || type == "device" || type == "found") << line;
        if (type == "step" || type == "summary") {
            EXPECT_TRUE(object["ok"].is_boolean()) << line;
            EXPECT_TRUE(object["code"].is_string()) << line;
            EXPECT_TRUE(object["message"].is_string()) << line;
            EXPECT_EQ(object["code"] == "ok", object["ok"] == true) << line;
        }
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = makeTempDir("kestro-cli-case");
        // A settings folder of this test's own: saved devices and the last host start empty.
        platform::AppDirs::setOverride(scratch / "config", CliEnvironment::root / "data");
    }
    void TearDown() override {
        for (auto& box : boxes_) box->stop();
        boxes_.clear();
        platform::setDurationsForTesting({});
        platform::AppDirs::setOverride(std::nullopt, std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    std::shared_ptr<tvbox::Box> startBox(const std::function<void(tvbox::BoxConfig&)>& change = {}) {
        tvbox::BoxConfig config;
        config.port = 0;
        config.model = "客厅电视";
        config.strictChecksum = true;
        config.rebootOfflineSeconds = 0.5;
        if (change) change(config);
        auto box = tvbox::Box::start(boxRuntime.executor(), config);
        boxes_.push_back(box);
        return box;
    }

    CliResult run(const std::vector<std::string>& args, const std::string& input = {}, bool errIsTerminal = false,
                  bool inIsTerminal = false) {
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        cli::Console console{in, out, err, inIsTerminal, errIsTerminal, -1};
        CliResult result;
        result.status = cli::runCommandLine(args, runtime, console);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // The values of one field of the box's events with this name, oldest first.
    template <class T>
    static std::vector<T> eventValues(const tvbox::Box& box, std::string_view name, const char* field) {
        std::vector<T> values;
        for (const auto& event : box.events(name)) values.push_back(event.at(field).get<T>());
        return values;
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& content) {
        auto path = scratch / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path writeApk(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
        return writeFile(name, storedZip(entries));
    }

    std::filesystem::path scratch;
    // The boxes run on a thread of their own, as they would in another process.
    platform::Runtime boxRuntime;
    platform::Runtime runtime;

private:
    std::vector<std::shared_ptr<tvbox::Box>> boxes_;
};

}  // namespace kestro::testing
