#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro::tvbox {

// What the box remembers about itself across connections, reboots and restarts on the same data
// folder: the packages installed on it and its settings (system, secure, global), from which its
// input methods follow. Kept in DATA/data/system/kestro-device.json, written again (whole, then
// renamed into place) after each change; a file that cannot be read is set aside and the box
// starts afresh. Safe to use from any thread.
class DeviceState {
public:
    struct Package {
        std::string name;
        int64_t versionCode = 0;
        std::string path;  // the device path of its APK, as `pm path` prints it
        bool system = false;
    };

    static constexpr std::string_view kDefaultInputMethod = "com.android.inputmethod.latin/.LatinIME";
    static constexpr std::string_view kUnicodeInputMethod = "io.appium.settings/.UnicodeIME";

    explicit DeviceState(std::filesystem::path dataRoot);

    // The packages that come with the box, then the installed ones, each group by name.
    std::vector<Package> packages() const;
    std::optional<Package> package(std::string_view name) const;
    // Installs a package, or replaces the one with the same name: its APK (a file in the data
    // folder) gets a folder of its own under /data/app, linked where it can be, else copied.
    // Returns the record, or the reason it could not be stored.
    std::variant<Package, std::string> install(const std::string& name, int64_t versionCode,
                                               const std::filesystem::path& apkHostPath);
    // False when no such package is installed; the box's own packages cannot be removed.
    bool uninstall(std::string_view name);

    // Nothing when the setting does not exist.
    std::optional<std::string> setting(std::string_view space, std::string_view key) const;
    void putSetting(const std::string& space, const std::string& key, const std::string& value);
    bool deleteSetting(const std::string& space, const std::string& key);
    std::map<std::string, std::string> settings(std::string_view space) const;

    // Input methods that the installed packages provide, the enabled ones, and the selected one
    // (the secure settings enabled_input_methods and default_input_method).
    std::vector<std::string> inputMethods() const;
    std::vector<std::string> enabledInputMethods() const;
    std::string selectedInputMethod() const;
    bool hasInputMethod(std::string_view id) const;
    // Enables or disables; returns whether it was enabled before. The method must exist.
    bool setInputMethodEnabled(const std::string& id, bool enabled);
    void selectInputMethod(const std::string& id);

private:
    std::filesystem::path stateFile() const;
    void load();
    void save() const;  // called with mutex_ held
    std::vector<std::string> inputMethodsLocked() const;
    std::vector<std::string> enabledLocked() const;
    void setEnabledLocked(const std::vector<std::string>& ids);
    void removeFolderOf(const Package& package) const;

    std::filesystem::path dataRoot_;
    mutable std::mutex mutex_;
    std::map<std::string, Package> installed_;
    std::map<std::string, std::map<std::string, std::string>> settings_;
};

}  // namespace kestro::tvbox
