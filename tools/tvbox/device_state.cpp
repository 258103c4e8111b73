/*
 * Keeps a box's installed packages and settings in two maps, installed_ and settings_, mirrored in
 * a JSON state file. Construction loads that file; afterwards readers are served from the maps,
 * and each change edits them under mutex_ and calls save() before releasing it. Methods ending in
 * Locked expect the caller to hold the mutex, which is not recursive. The box's own packages come
 * from a constant table and stay out of installed_; the list of input methods is worked out from
 * both.
 */
#include "tvbox/device_state.h"

#include "tvbox/shell.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <random>

namespace kestro::tvbox {

namespace fs = std::filesystem;

namespace {

struct SystemPackage {
    std::string_view name;
    std::string_view path;
};

// The packages a box has from the start, as a small Android TV has them.
constexpr SystemPackage kSystemPackages[] = {
    {"android", "/system/framework/framework-res.apk"},
    {"com.android.inputmethod.latin", "/system/app/LatinIME/LatinIME.apk"},
    {"com.android.providers.settings", "/system/priv-app/SettingsProvider/SettingsProvider.apk"},
    {"com.android.shell", "/system/priv-app/Shell/Shell.apk"},
    {"com.android.systemui", "/system/priv-app/SystemUI/SystemUI.apk"},
    {"com.android.tv.settings", "/system/priv-app/TvSettings/TvSettings.apk"},
};

// The input methods the box knows, by the package that provides them. A device reads them from
// the package's manifest; the box knows just these two.
constexpr std::pair<std::string_view, std::string_view> kInputMethods[] = {
    {"com.android.inputmethod.latin", DeviceState::kDefaultInputMethod},
    {"io.appium.settings", DeviceState::kUnicodeInputMethod},
};

// Relative on purpose: joining a path that starts with "/" to dataRoot_ would discard the root.
constexpr std::string_view kStateFile = "data/system/kestro-device.json";
constexpr std::string_view kDefaultInputMethodKey = "default_input_method";
constexpr std::string_view kEnabledInputMethodsKey = "enabled_input_methods";

// Doubles as the test for a package that cannot be installed over or removed: null means the name
// is not in the table.
const SystemPackage* systemPackage(std::string_view name) {
    for (const auto& package : kSystemPackages) {
        if (package.name == name) return &package;
    }
    return nullptr;
}

// The random part of a package folder's name, as Android gives it (22 characters of URL-safe
// Base64 and "==").
std::string folderSuffix() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // One generator per thread, because install() calls this before it takes mutex_.
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are included, so the picks cover the 64 characters and stop short of the
    // terminating zero at index 64.
    std::uniform_int_distribution<int> pick(0, 63);
    std::string suffix;
    for (int i = 0; i < 22; ++i) suffix += alphabet[pick(generator)];
    return suffix + "==";
}

// Turns "a/.X;1;2:b/.Y" into "a/.X" and "b/.Y". Empty entries are dropped, so an empty list gives
// no ids.
std::vector<std::string> splitInputMethods(const std::string& list) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start < list.size()) {
        // The last entry has no ":" after it; find() then gives npos, which is cut to the list's
        // size, and start moves past the end to stop the loop.
        size_t end = std::min(list.find(':', start), list.size());
        // An entry may carry its subtypes after ";".
        std::string id = list.substr(start, end - start);
        id = id.substr(0, id.find(';'));
        if (!id.empty()) ids.push_back(id);
        start = end + 1;
    }
    return ids;
}

}  // namespace

DeviceState::DeviceState(fs::path dataRoot) : dataRoot_(std::move(dataRoot)) { load(); }

fs::path DeviceState::stateFile() const { return dataRoot_ / kStateFile; }

void DeviceState::load() {
    std::lock_guard lock(mutex_);
    installed_.clear();
    settings_.clear();
    std::error_code ec;
    // A missing file is the normal first start: the maps stay empty and just the defaults below
    // are filled in.
    if (fs::exists(stateFile(), ec)) {
        try {
            std::ifstream in(stateFile());
            // Malformed text, a missing key and a value of the wrong type all throw, and so end in
            // the one handler below.
            auto document = nlohmann::json::parse(in);
            for (const auto& entry : document.at("packages")) {
                Package package{entry.at("name").get<std::string>(), entry.at("versionCode").get<int64_t>(),
                                entry.at("path").get<std::string>(), false};
                // Entries named like a system package are skipped, which keeps the two groups
                // apart: packages() would otherwise list the name twice.
                if (!package.name.empty() && !systemPackage(package.name)) installed_[package.name] = package;
            }
            for (const auto& [space, values] : document.at("settings").items()) {
                for (const auto& [key, value] : values.items()) settings_[space][key] = value.get<std::string>();
            }
        } catch (const std::exception&) {
            // Not the box's own writing: kept aside for a look, and the box starts afresh.
            installed_.clear();
            // The exception may come halfway through, with some entries already stored, so both
            // maps are emptied again.
            settings_.clear();
            fs::rename(stateFile(), fs::path(stateFile()) += ".unreadable", ec);
        }
    }
    auto& secure = settings_["secure"];
    // try_emplace leaves a loaded value alone and fills in just what is missing. The defaults
    // reach the disk with the next save().
    secure.try_emplace(std::string(kDefaultInputMethodKey), std::string(kDefaultInputMethod));
    secure.try_emplace(std::string(kEnabledInputMethodsKey), std::string(kDefaultInputMethod));
}

void DeviceState::save() const {
    nlohmann::json packages = nlohmann::json::array();
    for (const auto& [name, package] : installed_) {
        packages.push_back({{"name", name}, {"versionCode", package.versionCode}, {"path", package.path}});
    }
    nlohmann::json document = {{"packages", packages}, {"settings", settings_}};
    std::error_code ec;
    fs::create_directories(stateFile().parent_path(), ec);
    // In the same folder as the state file, so that the rename stays within one file system and
    // replaces the old file in one step.
    const fs::path temporary = fs::path(stateFile()) += ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        // With the replace handler, bytes that are not valid UTF-8 become replacement characters;
        // the default handler would throw out of save().
        out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        // If the temporary file could not be opened, for instance, the previous state file stays
        // as it was.
        if (!out) return;
    }
    // The block above has closed the stream, so its buffer is flushed before the file takes its
    // final name.
    fs::rename(temporary, stateFile(), ec);
}

std::vector<DeviceState::Package> DeviceState::packages() const {
    std::vector<Package> all;
    // Listed in table order, so a new table entry has to go in its alphabetical place to keep this
    // group sorted.
    for (const auto& system : kSystemPackages) {
        all.push_back({std::string(system.name), 0, std::string(system.path), true});
    }
    std::lock_guard lock(mutex_);
    for (const auto& [name, package] : installed_) all.push_back(package);
    return all;
}

std::optional<DeviceState::Package> DeviceState::package(std::string_view name) const {
    if (auto* system = systemPackage(name)) {
        return Package{std::string(system->name), 0, std::string(system->path), true};
    }
    std::lock_guard lock(mutex_);
    // The map's default comparison takes only std::string keys, hence the conversion from the
    // view.
    auto found = installed_.find(std::string(name));
    if (found == installed_.end()) return std::nullopt;
    return found->second;
}

// Stores the APK in a fresh folder first, without the lock, so a long copy does not hold up other
// callers. The lock is taken just to swap the record and save. For "org.example.app" the path is
// "/data/app/org.example.app-", the 24-character suffix, then "/base.apk".
std::variant<DeviceState::Package, std::string> DeviceState::install(const std::string& name, int64_t versionCode,
                                                                     const fs::path& apkHostPath) {
    if (systemPackage(name)) return std::string("the box's own package cannot be replaced");
    const std::string folder = "/data/app/" + name + "-" + folderSuffix();
    auto hostFolder = resolveDevicePath(dataRoot_, folder);
    if (!hostFolder) return std::string("no place for the package");
    std::error_code ec;
    fs::create_directories(*hostFolder, ec);
    if (ec) return "cannot create " + folder + ": " + ec.message();
    // A link costs no data copy but works only within one file system; when it fails for whatever
    // reason, a real copy is tried.
    fs::create_hard_link(apkHostPath, *hostFolder / "base.apk", ec);
    if (ec) {
        ec.clear();
        fs::copy_file(apkHostPath, *hostFolder / "base.apk", fs::copy_options::overwrite_existing, ec);
        if (ec) {
            fs::remove_all(*hostFolder, ec);
            return "cannot store the package: " + ec.message();
        }
    }
    Package package{name, versionCode, folder + "/base.apk", false};
    std::lock_guard lock(mutex_);
    // The replaced version's folder goes only now, once the new APK is in place; a failure further
    // up leaves the old package untouched.
    if (auto old = installed_.find(name); old != installed_.end()) removeFolderOf(old->second);
    installed_[name] = package;
    save();
    return package;
}

bool DeviceState::uninstall(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto found = installed_.find(std::string(name));
    // System packages end here too, as they are never in installed_.
    if (found == installed_.end()) return false;
    removeFolderOf(found->second);
    // Erased before the input methods are listed below, so that this package's own method is
    // already missing from the remaining ones.
    installed_.erase(found);
    // Its input methods go with it; the selection falls back to the box's own keyboard.
    const auto remaining = inputMethodsLocked();
    auto enabled = enabledLocked();
    std::erase_if(enabled, [&](const std::string& id) {
        return std::find(remaining.begin(), remaining.end(), id) == remaining.end();
    });
    setEnabledLocked(enabled);
    auto& selected = settings_["secure"][std::string(kDefaultInputMethodKey)];
    // The fallback always exists, since a system package provides it. With the Appium method
    // selected, removing io.appium.settings leaves only the Latin one, which becomes the
    // selection.
    if (std::find(remaining.begin(), remaining.end(), selected) == remaining.end()) selected = kDefaultInputMethod;
    save();
    return true;
}

void DeviceState::removeFolderOf(const Package& package) const {
    const fs::path folder = fs::path(package.path).parent_path();
    // Deletes only a folder written as a direct child of /data/app. A recorded path of
    // "/data/app/base.apk" gives the folder "/data/app", whose parent is "/data", so the whole app
    // folder is not wiped.
    if (folder.parent_path() != "/data/app") return;
    if (auto host = resolveDevicePath(dataRoot_, folder.string())) {
        std::error_code ec;
        fs::remove_all(*host, ec);
    }
}

std::optional<std::string> DeviceState::setting(std::string_view space, std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto values = settings_.find(std::string(space));
    if (values == settings_.end()) return std::nullopt;
    auto found = values->second.find(std::string(key));
    if (found == values->second.end()) return std::nullopt;
    return found->second;
}

void DeviceState::putSetting(const std::string& space, const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    // Creates the space and the key when they do not exist yet.
    settings_[space][key] = value;
    save();
}

bool DeviceState::deleteSetting(const std::string& space, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto values = settings_.find(space);
    // Nothing erased means nothing to write, so the file is left alone. A space stays in the map
    // even after its last key has gone.
    if (values == settings_.end() || values->second.erase(key) == 0) return false;
    save();
    return true;
}

// Returns a copy, so the caller can go through it without the lock while others change the
// settings.
std::map<std::string, std::string> DeviceState::settings(std::string_view space) const {
    std::lock_guard lock(mutex_);
    auto values = settings_.find(std::string(space));
    return values == settings_.end() ? std::map<std::string, std::string>{} : values->second;
}

std::vector<std::string> DeviceState::inputMethods() const {
    std::lock_guard lock(mutex_);
    return inputMethodsLocked();
}

std::vector<std::string> DeviceState::inputMethodsLocked() const {
    std::vector<std::string> ids;
    for (const auto& [package, id] : kInputMethods) {
        // A method counts as present when its package is built in or installed, so nothing about
        // it needs storing separately.
        if (systemPackage(package) || installed_.count(std::string(package))) ids.emplace_back(id);
    }
    return ids;
}

bool DeviceState::hasInputMethod(std::string_view id) const {
    // Goes through the locking method, so this must not be called with mutex_ held.
    const auto ids = inputMethods();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> DeviceState::enabledInputMethods() const {
    std::lock_guard lock(mutex_);
    return enabledLocked();
}

std::vector<std::string> DeviceState::enabledLocked() const {
    auto values = settings_.find("secure");
    if (values == settings_.end()) return {};
    auto list = values->second.find(std::string(kEnabledInputMethodsKey));
    return list == values->second.end() ? std::vector<std::string>{} : splitInputMethods(list->second);
}

// The reverse of splitInputMethods() for plain ids: "a/.X" and "b/.Y" become "a/.X:b/.Y", and no
// ids become an empty string. It changes only the map; the caller saves.
void DeviceState::setEnabledLocked(const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ":") + id;
    settings_["secure"][std::string(kEnabledInputMethodsKey)] = list;
}

bool DeviceState::setInputMethodEnabled(const std::string& id, bool enabled) {
    std::lock_guard lock(mutex_);
    auto ids = enabledLocked();
    const bool was = std::find(ids.begin(), ids.end(), id) != ids.end();
    // Already in the wanted state: no write, and enabling twice adds no duplicate.
    if (was == enabled) return was;
    if (enabled) ids.push_back(id);
    else std::erase(ids, id);
    setEnabledLocked(ids);
    // Turning off the method in use switches to another enabled one, as on a device.
    auto& selected = settings_["secure"][std::string(kDefaultInputMethodKey)];
    // The id has already left the list here. With Latin and Unicode enabled and Unicode in use,
    // turning Unicode off selects Latin. With none left, the default is selected without being
    // enabled.
    if (!enabled && selected == id) selected = ids.empty() ? std::string(kDefaultInputMethod) : ids.front();
    save();
    return was;
}

std::string DeviceState::selectedInputMethod() const {
    // Empty if the setting has been deleted; load() puts the default back at the next start.
    return setting("secure", kDefaultInputMethodKey).value_or("");
}

// Stores the id as given, without checking that it is provided or enabled. putSetting() does the
// locking and saving.
void DeviceState::selectInputMethod(const std::string& id) {
    putSetting("secure", std::string(kDefaultInputMethodKey), id);
}

}  // namespace kestro::tvbox
