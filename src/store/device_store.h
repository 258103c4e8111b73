#pragma once

#include "platform/settings.h"
#include "store/tv_device.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::store {

// The saved devices and the host of the last successful connection, kept in the settings store.
// Every change is a read-modify-write of the file under the settings lock: it starts from the
// entries on disk (with what other stores and processes saved meanwhile), applies itself, writes,
// and only then takes the result as its in-memory state. A change that cannot be written throws
// platform::SavedStateError and leaves the in-memory state as it was. Between changes the store
// reads the settings again only when asked (reload()).
//
// Used on the UI thread only; nothing here is locked.
class DeviceStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Which field an observer is told about.
    enum class Property { devices, lastConnectedHost };
    using Observer = std::function<void(Property)>;

    // Stops the observer's calls when destroyed or reset; may outlive the store.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset();

    private:
        friend class DeviceStore;
        struct Registry;
        Subscription(std::weak_ptr<Registry> registry, uint64_t id) : registry_(std::move(registry)), id_(id) {}
        std::weak_ptr<Registry> registry_;
        uint64_t id_ = 0;
    };

    static constexpr std::string_view kDevicesKey = "com.kestro.savedDevices";
    static constexpr std::string_view kLastHostKey = "com.kestro.lastConnectedHost";

    // Loads the saved state. The clock gives the time that markConnected records; it defaults to
    // the system clock.
    explicit DeviceStore(platform::Settings settings, Clock now = {});
    DeviceStore(const DeviceStore&) = delete;
    DeviceStore& operator=(const DeviceStore&) = delete;

    // In insertion order; the store never sorts.
    const std::vector<TVDevice>& devices() const { return devices_; }
    const std::optional<std::string>& lastConnectedHost() const { return lastConnectedHost_; }
    // The first saved device whose host is the last connected host.
    std::optional<TVDevice> lastConnected() const;

    // Records a successful connection now: the entry for the host, if any, is replaced in place by
    // the device passed in (its name wins), otherwise the device is appended.
    void markConnected(const TVDevice& device);
    // Renames the entry for the host, keeping its time and position, or appends the device as given.
    void save(const TVDevice& device);
    // Removes every entry with the device's host and forgets it as the last connected host.
    // Writes even when nothing changed.
    // Each of these throws platform::SavedStateError when the change cannot be saved.
    void remove(const TVDevice& device);
    // Answers how many entries were on disk and are gone.
    size_t clearAll();

    // Reads the settings again if another store or process wrote them since; true (and observers
    // told) when the devices or the last host changed.
    bool reload();

    // The observer runs right after each assignment to devices or lastConnectedHost, so it reads the
    // new values. One operation may call it once per field it assigns.
    [[nodiscard]] Subscription subscribe(Observer observer);

private:
    void load();
    // One read-modify-write of both entries; `apply` edits them as they are on disk and answers
    // whether it assigned the last host.
    void change(const std::function<bool(std::vector<TVDevice>&, std::optional<std::string>&)>& apply);
    void setDevices(std::vector<TVDevice> devices);
    void setLastConnectedHost(std::optional<std::string> host);
    void didChange(Property property);

    std::vector<TVDevice> devices_;
    std::optional<std::string> lastConnectedHost_;
    platform::Settings settings_;
    Clock now_;
    std::shared_ptr<Subscription::Registry> observers_;
};

}  // namespace kestro::store
