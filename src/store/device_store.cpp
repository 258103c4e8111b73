#include "store/device_store.h"

#include "platform/app_dirs.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestro::store {

struct DeviceStore::Subscription::Registry {
    uint64_t nextId = 1;
    std::map<uint64_t, std::shared_ptr<DeviceStore::Observer>> observers;
};

namespace {
using SystemClock = std::chrono::system_clock;
using Ticks = SystemClock::duration;
static_assert(Ticks::period::num == 1, "the system clock counts fractions of a second");

constexpr int64_t kTicksPerSecond = Ticks::period::den;
// Stored times count seconds from 2001-01-01 00:00:00 UTC, which is this many seconds after the
// Unix epoch that the system clock counts from.
constexpr int64_t kReferenceUnixSeconds = 978'307'200;
// The whole seconds a time point can hold with a second to spare for the fraction. Stored numbers
// beyond them (centuries away) are pulled in to these bounds rather than failing the whole list:
// the number has the right type, and a bad date must not cost the user the saved devices.
constexpr int64_t kMaxUnixSeconds = std::numeric_limits<Ticks::rep>::max() / kTicksPerSecond - 1;
constexpr double kMaxReferenceSeconds = static_cast<double>(kMaxUnixSeconds - kReferenceUnixSeconds);
constexpr double kMinReferenceSeconds = static_cast<double>(-kMaxUnixSeconds - kReferenceUnixSeconds);

// Whole seconds and the fraction are converted apart so that the double is the one nearest to the
// time point: a number read from storage then comes back unchanged when written again.
double referenceSeconds(SystemClock::time_point time) {
    Ticks::rep ticks = time.time_since_epoch().count();
    Ticks::rep whole = ticks / kTicksPerSecond;
    Ticks::rep fraction = ticks % kTicksPerSecond;
    if (fraction < 0) {
        fraction += kTicksPerSecond;
        --whole;
    }
    return static_cast<double>(whole - kReferenceUnixSeconds) +
           static_cast<double>(fraction) / static_cast<double>(kTicksPerSecond);
}

SystemClock::time_point timeFromReferenceSeconds(double seconds) {
    seconds = std::clamp(seconds, kMinReferenceSeconds, kMaxReferenceSeconds);
    double whole = std::floor(seconds);
    auto fraction = static_cast<Ticks::rep>(std::llround((seconds - whole) * static_cast<double>(kTicksPerSecond)));
    auto unixSeconds = static_cast<Ticks::rep>(whole) + kReferenceUnixSeconds;
    return SystemClock::time_point(Ticks(unixSeconds * kTicksPerSecond + fraction));
}

// Any failure (not JSON, not an array, a missing or mistyped field in any element) rejects the
// whole list; good elements are not picked out of a bad one.
std::optional<std::vector<TVDevice>> decodeDevices(const std::vector<uint8_t>& bytes) {
    using nlohmann::json;
    json list = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!list.is_array()) return std::nullopt;
    std::vector<TVDevice> devices;
    devices.reserve(list.size());
    for (const json& entry : list) {
        if (!entry.is_object()) return std::nullopt;
        auto host = entry.find("host");
        auto name = entry.find("name");
        if (host == entry.end() || !host->is_string() || name == entry.end() || !name->is_string())
            return std::nullopt;
        TVDevice device{host->get<std::string>(), name->get<std::string>(), std::nullopt};
        if (auto time = entry.find("lastConnected"); time != entry.end() && !time->is_null()) {
            if (!time->is_number()) return std::nullopt;
            device.lastConnected = timeFromReferenceSeconds(time->get<double>());
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

// Compact, keys in the order host, name, lastConnected. Bytes that are not UTF-8 (JSON has no
// form for them) are written as U+FFFD.
std::string encodeDevices(const std::vector<TVDevice>& devices) {
    using nlohmann::ordered_json;
    ordered_json list = ordered_json::array();
    for (const TVDevice& device : devices) {
        ordered_json entry = ordered_json::object();
        entry["host"] = device.host;
        entry["name"] = device.name;
        if (device.lastConnected) {
            double seconds = referenceSeconds(*device.lastConnected);
            // Whole seconds are written as an integer ("788918400", not "788918400.0"), as other
            // JSON writers print integral doubles; the number and its reading are the same.
            if (seconds == std::floor(seconds) && std::fabs(seconds) < 0x1p53)
                entry["lastConnected"] = static_cast<int64_t>(seconds);
            else
                entry["lastConnected"] = seconds;
        }
        list.push_back(std::move(entry));
    }
    return list.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A stored list that does not decode is copied to "<settings file>.devices.bad-<time>" before a
// change replaces it, so that what it held can still be recovered by hand.
void keepDamagedListAside(const platform::Settings& settings, const std::vector<uint8_t>& bytes) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::filesystem::path base = settings.file();
    base += std::string(".devices.bad-") + stamp;
    // A list put aside earlier in the same second keeps its own file.
    std::filesystem::path aside = base;
    std::error_code ignored;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ignored)); ++n) {
        aside = base;
        aside += "-" + std::to_string(n);
    }
    platform::replaceFileAtomically(aside, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    platform::Settings::notice("保存的设备列表读不懂，已另存为 " + aside.filename().string() + "，现在从空列表继续");
}
}  // namespace

DeviceStore::Subscription& DeviceStore::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        registry_ = std::move(other.registry_);
        id_ = other.id_;
    }
    return *this;
}

void DeviceStore::Subscription::reset() {
    if (auto registry = registry_.lock()) registry->observers.erase(id_);
    registry_.reset();
}

DeviceStore::DeviceStore(platform::Settings settings, Clock now)
    : settings_(std::move(settings)),
      now_(now ? std::move(now) : Clock([] { return SystemClock::now(); })),
      observers_(std::make_shared<Subscription::Registry>()) {
    load();
}

std::optional<TVDevice> DeviceStore::lastConnected() const {
    if (!lastConnectedHost_) return std::nullopt;
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const TVDevice& device) { return device.host == *lastConnectedHost_; });
    if (it == devices_.end()) return std::nullopt;
    return *it;
}

void DeviceStore::markConnected(const TVDevice& device) {
    // The caller may pass one of our own entries, which the change below overwrites.
    TVDevice connected = device;
    // Recorded as the stored number reads back, so this store and one loaded later hold the same time.
    connected.lastConnected = timeFromReferenceSeconds(referenceSeconds(now_()));
    change([&](std::vector<TVDevice>& devices, std::optional<std::string>& lastHost) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const TVDevice& saved) { return saved.host == connected.host; });
        if (it != devices.end())
            *it = connected;
        else
            devices.push_back(connected);
        lastHost = connected.host;
        return true;
    });
}

void DeviceStore::save(const TVDevice& device) {
    TVDevice saved = device;
    change([&](std::vector<TVDevice>& devices, std::optional<std::string>&) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const TVDevice& entry) { return entry.host == saved.host; });
        if (it != devices.end())
            it->name = saved.name;
        else
            devices.push_back(saved);
        return false;
    });
}

void DeviceStore::remove(const TVDevice& device) {
    // A copy: the device may be one of the entries being removed.
    const std::string host = device.host;
    change([&](std::vector<TVDevice>& devices, std::optional<std::string>& lastHost) {
        std::erase_if(devices, [&](const TVDevice& entry) { return entry.host == host; });
        if (!lastHost || *lastHost != host) return false;
        lastHost.reset();
        return true;
    });
}

size_t DeviceStore::clearAll() {
    size_t cleared = 0;
    change([&](std::vector<TVDevice>& devices, std::optional<std::string>& lastHost) {
        cleared = devices.size();
        devices.clear();
        lastHost.reset();
        return true;
    });
    return cleared;
}

bool DeviceStore::reload() {
    // Cheap when nothing changed: the settings keep the document they last read.
    auto oldDevices = devices_;
    auto oldHost = lastConnectedHost_;
    std::vector<TVDevice> devices;
    if (auto bytes = settings_.data(kDevicesKey)) {
        if (auto decoded = decodeDevices(*bytes)) devices = std::move(*decoded);
    }
    auto host = settings_.string(kLastHostKey);
    if (devices == oldDevices && host == oldHost) return false;
    if (devices != oldDevices) setDevices(std::move(devices));
    if (host != oldHost) setLastConnectedHost(std::move(host));
    return true;
}

void DeviceStore::change(const std::function<bool(std::vector<TVDevice>&, std::optional<std::string>&)>& apply) {
    std::vector<TVDevice> devices;
    std::optional<std::string> lastHost;
    bool assignedHost = false;
    settings_.modify([&](platform::Settings::Editor& editor) {
        // The entries as they are on disk now, with every other process's changes in them.
        devices.clear();
        if (auto bytes = editor.data(kDevicesKey)) {
            if (auto decoded = decodeDevices(*bytes))
                devices = std::move(*decoded);
            else
                keepDamagedListAside(settings_, *bytes);
        }
        lastHost = editor.string(kLastHostKey);
        assignedHost = apply(devices, lastHost);
        std::string text = encodeDevices(devices);
        editor.setData(kDevicesKey, std::vector<uint8_t>(text.begin(), text.end()));
        // What a later load reads back: text that was not UTF-8 is stored replaced.
        if (auto stored = decodeDevices(std::vector<uint8_t>(text.begin(), text.end()))) devices = std::move(*stored);
        if (lastHost)
            editor.setString(kLastHostKey, *lastHost);
        else
            editor.remove(kLastHostKey);
    });
    // Observers hear of the host when the change assigned it, and when another process changed it.
    const bool tellHost = assignedHost || lastHost != lastConnectedHost_;
    setDevices(std::move(devices));
    if (tellHost) setLastConnectedHost(std::move(lastHost));
}

DeviceStore::Subscription DeviceStore::subscribe(Observer observer) {
    uint64_t id = observers_->nextId++;
    observers_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
    return Subscription(observers_, id);
}

void DeviceStore::load() {
    // A list that does not decode stays in storage as it is until the next change puts it aside.
    std::vector<TVDevice> devices;
    if (auto bytes = settings_.data(kDevicesKey)) {
        if (auto decoded = decodeDevices(*bytes)) devices = std::move(*decoded);
    }
    setDevices(std::move(devices));
    setLastConnectedHost(settings_.string(kLastHostKey));
}

void DeviceStore::setDevices(std::vector<TVDevice> devices) {
    devices_ = std::move(devices);
    didChange(Property::devices);
}

void DeviceStore::setLastConnectedHost(std::optional<std::string> host) {
    lastConnectedHost_ = std::move(host);
    didChange(Property::lastConnectedHost);
}

void DeviceStore::didChange(Property property) {
    // Observers may subscribe or unsubscribe while being told; one that is gone by its turn is
    // skipped, and the registry is kept alive until the round is over.
    auto registry = observers_;
    std::vector<uint64_t> ids;
    ids.reserve(registry->observers.size());
    for (const auto& entry : registry->observers) ids.push_back(entry.first);
    for (uint64_t id : ids) {
        auto it = registry->observers.find(id);
        if (it == registry->observers.end()) continue;
        auto observer = it->second;
        (*observer)(property);
    }
}

}  // namespace kestro::store
