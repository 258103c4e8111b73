/*
 * Turns text into BoxConfig values and throws when the text cannot be used. parseBoxSpec and
 * parseBoxesJson copy the defaults and break their input into key and value texts, which
 * applySetting checks and stores one at a time. Faults go on to applyFault, so both input forms
 * share the same names and checks. No state is kept between calls. Some names write the same
 * field, so the order in which they are applied matters: the last one wins.
 */
#include "tvbox/config.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <stdexcept>

namespace kestro::tvbox {

namespace {

// Returns the exception instead of throwing it, so that the `throw` stays visible where a function
// gives up.
std::invalid_argument bad(std::string text) { return std::invalid_argument(std::move(text)); }

// T sets the accepted range: from_chars reports a number that does not fit T as an error, so a
// uint16_t port refuses 65536 without a check of its own. An unsigned T also refuses a minus sign.
template <class T>
T parseInteger(std::string_view text, std::string_view what) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer must be compared too: "30x" would otherwise pass as 30.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw bad(std::string(what) + ": not a whole number: " + std::string(text));
    }
    return value;
}

// A non-negative, finite number of `unit`.
double parseAmount(std::string_view text, std::string_view what, std::string_view unit) {
    // from_chars for double is available in g++ 12's library.
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "nan" and "inf". The comparison is written as !(value >= 0) because
    // NaN fails every comparison and so is refused along with negative numbers; infinity needs the
    // separate isfinite test.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !(value >= 0) ||
        !std::isfinite(value)) {
        throw bad(std::string(what) + ": not a number of " + std::string(unit) + ": " + std::string(text));
    }
    return value;
}

double parseSeconds(std::string_view text, std::string_view what) { return parseAmount(text, what, "seconds"); }
// The config stores durations in seconds, so "250" becomes 0.25.
double parseMilliseconds(std::string_view text, std::string_view what) {
    return parseAmount(text, what, "milliseconds") / 1000;
}

bool parseBool(std::string_view text, std::string_view what) {
    // Empty text counts as true because parseBoxSpec passes "" for a key without "=": a bare
    // "strict-checksum" switches the check on.
    if (text.empty() || text == "1" || text == "true" || text == "yes" || text == "on") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return false;
    throw bad(std::string(what) + ": expected true or false: " + std::string(text));
}

// A number of bytes, with K, M or G for KiB, MiB or GiB.
uint64_t parseByteCount(std::string_view text, std::string_view what) {
    uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': unit = 1ull << 10; break;
            case 'M': unit = 1ull << 20; break;
            case 'G': unit = 1ull << 30; break;
            default: break;
        }
        // Without a unit letter the last character is a digit and has to stay. A lone "K" leaves
        // empty text, which parseInteger refuses, and "10KB" fails there as well because only one
        // letter is taken off.
        if (unit != 1) text.remove_suffix(1);
    }
    const auto count = parseInteger<uint64_t>(text, what);
    // Tested before multiplying, since unsigned overflow would wrap silently to a small number.
    // With G the limit is 17179869183: one more would be exactly 2^64 bytes.
    if (count > UINT64_MAX / unit) throw bad(std::string(what) + ": too large: " + std::string(text));
    return count * unit;
}

BoxConfig::Features parseFeatureList(std::string_view text) {
    // Both start off, although a default BoxConfig has cmd on: the list replaces the earlier
    // features and does not add to them.
    BoxConfig::Features features{.cmd = false, .abbExec = false};
    if (text == "none" || text.empty()) return features;
    // "cmd,abb_exec" has 12 characters: the names are taken at 0 to 3 and 4 to 12, then start is
    // 13 and the loop ends. Because start may equal the size, a trailing comma yields one more,
    // empty name, which is refused as unknown.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string_view name = text.substr(start, end - start);
        if (name == "cmd") features.cmd = true;
        else if (name == "abb_exec") features.abbExec = true;
        else throw bad("features: unknown feature " + std::string(name) + " (none, or cmd and abb_exec)");
        start = end + 1;
    }
    return features;
}

// Only a missing value selects the default moment. "bad-magic=" carries an empty value, which is
// no known moment and throws.
FaultMoment momentOrDefault(std::optional<std::string_view> value, std::string_view name) {
    if (!value) return FaultMoment::connect;
    auto moment = parseFaultMoment(*value);
    if (!moment) {
        throw bad("fault " + std::string(name) + ": unknown moment " + std::string(*value) +
                  " (auth, cnxn, open, write, ack)");
    }
    return *moment;
}

}  // namespace

std::optional<AuthPolicy> parseAuthPolicy(std::string_view text) {
    if (text == "accept") return AuthPolicy::accept;
    if (text == "prompt") return AuthPolicy::prompt;
    if (text == "deny") return AuthPolicy::deny;
    if (text == "off") return AuthPolicy::off;
    return std::nullopt;
}

// Gives the same words that parseAuthPolicy reads, so a new policy needs an entry in both. The "?"
// is reached only for a value outside the enumerators.
std::string_view toString(AuthPolicy policy) {
    switch (policy) {
        case AuthPolicy::accept: return "accept";
        case AuthPolicy::prompt: return "prompt";
        case AuthPolicy::deny: return "deny";
        case AuthPolicy::off: return "off";
    }
    return "?";
}

std::optional<FaultMoment> parseFaultMoment(std::string_view text) {
    if (text == "auth") return FaultMoment::authToken;
    if (text == "cnxn") return FaultMoment::connect;
    if (text == "open") return FaultMoment::openOkay;
    if (text == "write") return FaultMoment::firstWrite;
    if (text == "ack") return FaultMoment::writeAck;
    return std::nullopt;
}

// The inverse of parseFaultMoment. Connection::send puts this word into its fault events, so
// changing one changes what readers of the events see.
std::string_view toString(FaultMoment moment) {
    switch (moment) {
        case FaultMoment::authToken: return "auth";
        case FaultMoment::connect: return "cnxn";
        case FaultMoment::openOkay: return "open";
        case FaultMoment::firstWrite: return "write";
        case FaultMoment::writeAck: return "ack";
    }
    return "?";
}

void applyFault(BoxConfig& config, std::string_view spec) {
    std::string_view name = spec;
    std::optional<std::string_view> value;
    // Only the first "=" separates, so the value may contain more of them. Without any, value
    // stays unset, which is different from the empty text after "name=".
    if (auto eq = spec.find('='); eq != std::string_view::npos) {
        name = spec.substr(0, eq);
        value = spec.substr(eq + 1);
    }
    // Called only in the branches that cannot do without a value, so the other faults may be given
    // as a bare name.
    auto required = [&]() -> std::string_view {
        if (!value) throw bad("fault " + std::string(name) + " needs a value (" + std::string(name) + "=…)");
        return *value;
    };
    Faults& f = config.faults;
    // For the faults that match by prefix, a bare name stores "", which every service or command
    // starts with, while an unset field means the fault is off. A bare disk-full likewise stores
    // 0, a limit that the first byte exceeds.
    if (name == "no-handshake") f.noHandshake = true;
    else if (name == "close-after") f.closeAfterBytes = parseInteger<uint64_t>(required(), "close-after");
    else if (name == "stall-okay") f.stallOkay = std::string(value.value_or(""));
    else if (name == "bad-magic") f.badMagic = momentOrDefault(value, name);
    else if (name == "bad-checksum") f.badChecksum = momentOrDefault(value, name);
    else if (name == "oversize") f.oversizedLength = momentOrDefault(value, name);
    else if (name == "refuse-open") f.refuseOpen = std::string(value.value_or(""));
    else if (name == "mute-shell") f.muteShell = std::string(value.value_or(""));
    else if (name == "disk-full") f.diskFullAfterBytes = value ? parseInteger<uint64_t>(*value, "disk-full") : 0;
    else if (name == "pm-drop") config.packageManager.dropConnection = true;
    else if (name == "pm-fail") config.packageManager.failure = std::string(required());
    else if (name == "pm-time") config.packageManager.installSeconds = parseSeconds(required(), "pm-time");
    else if (name == "reboot-offline") config.rebootOfflineSeconds = parseSeconds(required(), "reboot-offline");
    else if (name == "reboot-refuse") f.refuseReboot = true;
    else if (name == "no-shell-v2") f.noShellV2 = true;
    else if (name == "input-delay") config.inputDelaySeconds = parseSeconds(required(), "input-delay");
    else if (name == "small-payload") config.maxPayload = 4096;
    else throw bad("unknown fault: " + std::string(name));
}

std::string androidRelease(int sdk) {
    static constexpr std::pair<int, std::string_view> releases[] = {
        {16, "4.1.2"}, {17, "4.2.2"}, {18, "4.3"}, {19, "4.4.4"}, {21, "5.0.2"}, {22, "5.1.1"}, {23, "6.0.1"},
        {24, "7.0"},   {25, "7.1.2"}, {26, "8.0.0"}, {27, "8.1.0"}, {28, "9"},   {29, "10"},   {30, "11"},
        {31, "12"},    {32, "12"},    {33, "13"},    {34, "14"},    {35, "15"},
    };
    // Levels missing from the table, such as 20, give empty text instead of the nearest release.
    // applySetting accepts any level from 1 to 99, so callers must expect that.
    for (const auto& [level, release] : releases) {
        if (level == sdk) return std::string(release);
    }
    return {};
}

std::pair<std::string, uint16_t> parseListenAddress(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The length test comes first because it protects the read of text[close + 1]. For
        // "[::1]:5555" close is 4, so the host is the 3 characters from 1 and the port starts at
        // 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw bad("listen address must be ADDR:PORT: " + std::string(text));
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon separates, so an IPv6 address without brackets also splits: "::1:5555"
        // gives "::1" and 5555.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) throw bad("listen address must be ADDR:PORT: " + std::string(text));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) throw bad("listen address has no host: " + std::string(text));
    return {std::string(host), parseInteger<uint16_t>(port, "listen port")};
}

// Values are parsed and checked before they are stored, so a setting that throws leaves the config
// as it was.
void applySetting(BoxConfig& config, std::string_view key, std::string_view value) {
    if (key == "listen") {
        auto [host, port] = parseListenAddress(value);
        config.address = host;
        config.port = port;
    } else if (key == "model") config.model = std::string(value);
    else if (key == "product") config.productName = std::string(value);
    else if (key == "device") config.productDevice = std::string(value);
    else if (key == "auth") {
        auto policy = parseAuthPolicy(value);
        if (!policy) throw bad("auth must be accept, prompt, deny or off: " + std::string(value));
        config.auth = *policy;
    } else if (key == "prompt-delay") config.promptDelaySeconds = parseSeconds(value, "prompt-delay");
    else if (key == "data-dir") config.dataDir = std::filesystem::path(std::string(value));
    else if (key == "events") {
        config.events = std::string(value);
        // A sink copied from the defaults would win over the path just set, so it has to go for
        // this setting to take effect.
        config.eventSink.reset();
    } else if (key == "max-payload") {
        auto n = parseInteger<uint32_t>(value, "max-payload");
        // A current device takes at most 1 MiB per message, and so does the box.
        if (n < 256 || n > 1024 * 1024) throw bad("max-payload must be between 256 and 1048576");
        // The small-payload fault writes the same field, so whichever is applied later counts.
        config.maxPayload = n;
    } else if (key == "strict-checksum") config.strictChecksum = parseBool(value, "strict-checksum");
    else if (key == "input-start") config.inputDelaySeconds = parseMilliseconds(value, "input-start");
    else if (key == "input-jitter") config.inputJitterSeconds = parseMilliseconds(value, "input-jitter");
    else if (key == "sdk") {
        auto level = parseInteger<int>(value, "sdk");
        if (level < 1 || level > 99) throw bad("sdk must be between 1 and 99");
        config.sdk = level;
    } else if (key == "fail-install") {
        if (value.empty()) throw bad("fail-install needs a failure code, e.g. INSTALL_FAILED_INSUFFICIENT_STORAGE");
        config.packageManager.failure = std::string(value);
    }
    else if (key == "fault") applyFault(config, value);
    else if (key == "features") config.features = parseFeatureList(value);
    else if (key == "free-space") config.packageManager.freeSpace = parseByteCount(value, "free-space");
    else if (key == "prop") {
        auto eq = value.find('=');
        // A name is required but a value is not: "=x" is refused, while "name=" stores an empty
        // property.
        if (eq == std::string_view::npos || eq == 0) throw bad("prop must be NAME=VALUE: " + std::string(value));
        config.extraProperties[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
    } else throw bad("unknown box setting: " + std::string(key));
}

BoxConfig parseBoxSpec(std::string_view spec, const BoxConfig& defaults) {
    // Works on a copy, so an item that throws leaves the defaults untouched and no half-filled
    // config gets out.
    BoxConfig config = defaults;
    size_t start = 0;
    // Every comma ends an item, so a value cannot contain one. Empty items are skipped, which
    // allows a trailing comma: start then equals the size, and substr still accepts that.
    while (start <= spec.size()) {
        auto comma = spec.find(',', start);
        auto item = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!item.empty()) {
            // Splitting at the first "=" leaves the rest for the setting itself: "prop=a=b" passes
            // "a=b" on to prop, and "fault=close-after=100" passes "close-after=100" to
            // applyFault.
            auto eq = item.find('=');
            if (eq == std::string_view::npos) applySetting(config, item, "");
            else applySetting(config, item.substr(0, eq), item.substr(eq + 1));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return config;
}

std::vector<BoxConfig> parseBoxesJson(const nlohmann::json& document, const BoxConfig& defaults) {
    // The order matters: contains() must have succeeded before the const operator[] is used, which
    // may not be called with a missing key.
    if (!document.is_object() || !document.contains("boxes") || !document["boxes"].is_array()) {
        throw bad("configuration must be an object with a \"boxes\" list");
    }
    std::vector<BoxConfig> boxes;
    for (const auto& entry : document["boxes"]) {
        if (!entry.is_object()) throw bad("each entry of \"boxes\" must be an object");
        // A fresh copy for each entry, so that one box's settings do not carry over to the next.
        BoxConfig config = defaults;
        // nlohmann::json keeps object keys sorted, so settings apply in alphabetical order, not in
        // the order written. "faults" therefore comes after "fail-install" but before
        // "input-start" and "max-payload", which override the input-delay and small-payload
        // faults.
        for (const auto& [key, value] : entry.items()) {
            if (key == "faults") {
                if (!value.is_array()) throw bad("\"faults\" must be a list of texts");
                for (const auto& fault : value) applyFault(config, fault.get<std::string>());
            } else if (key == "props") {
                if (!value.is_object()) throw bad("\"props\" must be an object");
                for (const auto& [name, prop] : value.items()) config.extraProperties[name] = prop.get<std::string>();
            } else if (value.is_string()) {
                applySetting(config, key, value.get<std::string>());
            } else if (value.is_boolean()) {
                applySetting(config, key, value.get<bool>() ? "true" : "false");
            } else if (value.is_number()) {
                // dump() gives back the number as text for the setting's own parser. 30 becomes
                // "30", but 30.0 becomes "30.0", which a whole-number setting such as sdk refuses.
                applySetting(config, key, value.dump());
            } else {
                throw bad("setting \"" + key + "\" has an unusable value");
            }
        }
        boxes.push_back(std::move(config));
    }
    return boxes;
}

}  // namespace kestro::tvbox
