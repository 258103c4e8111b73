// Feeds arbitrary bytes to the store as its saved list. Beyond not crashing, it checks what the
// store promises about that list: loading never rewrites it, and a list that loads is written back
// compact, with its keys in order, and reads back as the same devices.
#include "store/device_store.h"

#include "../temp_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {
using kestro::platform::Settings;
using kestro::store::DeviceStore;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "store_json: %s\n", what);
    std::abort();
}

bool keysInOrder(const std::vector<uint8_t>& stored) {
    auto list = nlohmann::ordered_json::parse(stored.begin(), stored.end(), nullptr, false);
    if (!list.is_array()) return false;
    for (const auto& entry : list) {
        if (!entry.is_object() || entry.size() < 2 || entry.size() > 3) return false;
        auto key = entry.begin();
        if (key.key() != "host" || (++key).key() != "name") return false;
        if (++key != entry.end() && key.key() != "lastConnected") return false;
    }
    return list.dump() == std::string(stored.begin(), stored.end());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestro::fuzz::TempSettings temp("kestro-fuzz-store");
    Settings settings(temp.file);
    const std::vector<uint8_t> input(data, data + size);
    settings.setData(DeviceStore::kDevicesKey, input);
    settings.remove(DeviceStore::kLastHostKey);

    DeviceStore store(settings);
    check(settings.data(DeviceStore::kDevicesKey) == input, "loading changed the stored list");
    if (store.devices().empty()) return 0;

    // Renaming a device to its own name changes nothing but writes the list.
    const std::vector<kestro::store::TVDevice> loaded = store.devices();
    store.save(loaded.front());
    check(store.devices() == loaded, "saving a device under its own name changed the list");
    const auto written = settings.data(DeviceStore::kDevicesKey);
    check(written.has_value(), "a loaded list was not written back");
    check(keysInOrder(*written), "the written list is not compact JSON with keys host, name, lastConnected");

    DeviceStore reloaded(settings);
    check(reloaded.devices() == loaded, "the written list reads back as other devices");
    reloaded.save(loaded.front());
    check(settings.data(DeviceStore::kDevicesKey) == written, "writing the list again gave other bytes");
    return 0;
}
