#pragma once

#include "tvbox/shell.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::tvbox {

class EventSink;

// What the box does with a public key it does not trust yet.
enum class AuthPolicy {
    accept,  // trust it at once and remember it
    prompt,  // as if a person tapped "allow" after the prompt delay; remembered too
    deny,    // send nothing more and keep the connection open
    off,     // no authentication at all: CNXN right after the client's CNXN
};
std::optional<AuthPolicy> parseAuthPolicy(std::string_view text);
std::string_view toString(AuthPolicy policy);

// The message that a corrupting fault spoils: the first of its kind on each connection.
enum class FaultMoment {
    authToken,   // "auth": the first AUTH token
    connect,     // "cnxn": the box's CNXN
    openOkay,    // "open": the OKAY that accepts an OPEN
    firstWrite,  // "write": the first WRTE to the client
    writeAck,    // "ack": the OKAY that answers a WRTE of the client
};
std::optional<FaultMoment> parseFaultMoment(std::string_view text);
std::string_view toString(FaultMoment moment);

// Misbehaviour on request. Each field is off when empty.
struct Faults {
    bool noHandshake = false;                     // read the client's CNXN and answer nothing, ever
    std::optional<uint64_t> closeAfterBytes;      // close once this many bytes came from the client
    std::optional<std::string> stallOkay;         // never acknowledge WRTEs on streams whose service
                                                  // starts with this text ("" = every stream)
    std::optional<FaultMoment> badMagic;          // send one message with a wrong magic
    std::optional<FaultMoment> badChecksum;       // send one message with a wrong checksum
    std::optional<FaultMoment> oversizedLength;   // send one header announcing 16 MiB + 1 bytes
    std::optional<std::string> refuseOpen;        // answer OPEN with CLSE for services starting with this
    std::optional<std::string> muteShell;         // shell commands starting with this run to their end,
                                                  // but their stream closes at once and shows no output
    std::optional<uint64_t> diskFullAfterBytes;   // a push fails once its file grows beyond this
    bool refuseReboot = false;                    // `reboot` fails: "reboot: Operation not permitted"
    bool noShellV2 = false;                       // the banner leaves out shell_v2, as an old box's does
};

struct BoxConfig {
    std::string address = "127.0.0.1";
    uint16_t port = 5555;  // 0 picks a free port; Box::port() tells which
    bool allowNonLoopback = false;

    std::string model = "Kestro TV";
    std::string productName = "kestro_tv";
    std::string productDevice = "kestro_box";
    std::map<std::string, std::string> extraProperties;  // more getprop values

    AuthPolicy auth = AuthPolicy::accept;
    double promptDelaySeconds = 2;

    // The box's file system root. Empty: a fresh temporary folder, removed with the box.
    std::filesystem::path dataDir;

    // Where event lines go besides memory: a file path (appended to), "-" for standard output, or
    // empty for memory only. `eventSink`, when set, wins (several boxes can share one).
    std::string events;
    std::shared_ptr<EventSink> eventSink;

    uint32_t maxPayload = 1024 * 1024;  // 4096 for an old box; more than 1 MiB counts as 1 MiB
    bool strictChecksum = false;        // a wrong checksum from the client closes the connection

    // What each `input` run takes before its keys or text are recorded (--input-start, or the
    // input-delay fault in seconds), plus a random extra of up to inputJitterSeconds.
    double inputDelaySeconds = 0;
    double inputJitterSeconds = 0;
    int sdk = 30;                       // ro.build.version.sdk; ro.build.version.release follows it
    PackageManagerOptions packageManager;
    // What the banner lists: `cmd` lets clients stream a package into `cmd package install -S`,
    // `abb_exec` lets them ask for it as an abb_exec service. Neither: an old box, which clients
    // give packages by push and `pm install`.
    struct Features {
        bool cmd = true;
        bool abbExec = false;
    } features;
    double rebootOfflineSeconds = 5;    // how long `reboot` keeps the box unreachable

    Faults faults;
};

// Applies one "--fault NAME[=VALUE]" text. Names: no-handshake, close-after=N, stall-okay[=SERVICE],
// bad-magic[=MOMENT], bad-checksum[=MOMENT], oversize[=MOMENT] (MOMENT: auth, cnxn, open, write, ack;
// default cnxn), refuse-open[=SERVICE], mute-shell[=COMMAND], disk-full[=BYTES], pm-drop, pm-fail=CODE, pm-time=SECONDS,
// reboot-offline=SECONDS, reboot-refuse, no-shell-v2, input-delay=SECONDS, small-payload. Throws std::invalid_argument.
void applyFault(BoxConfig& config, std::string_view spec);

// Applies one setting by name, as used by "--box key=value,…" and the JSON configuration: listen,
// model, product, device, auth, prompt-delay, data-dir, events, max-payload, strict-checksum,
// input-start (milliseconds), input-jitter (milliseconds), sdk, fail-install (CODE), fault,
// prop (NAME=VALUE), features (none, or a comma list of cmd and abb_exec), free-space (BYTES, or
// with K, M or G for KiB, MiB, GiB). Throws std::invalid_argument.
void applySetting(BoxConfig& config, std::string_view key, std::string_view value);

// The Android version that goes with an SDK level ("11" for 30); empty for one the box does not know.
std::string androidRelease(int sdk);

// "127.0.0.1:5555", "[::1]:5555"; throws std::invalid_argument.
std::pair<std::string, uint16_t> parseListenAddress(std::string_view text);

// One box from "listen=127.0.0.2:5555,model=客厅电视,fault=pm-drop", starting from `defaults`.
BoxConfig parseBoxSpec(std::string_view spec, const BoxConfig& defaults);

// Boxes from a JSON configuration: {"boxes": [{"listen": "…", "model": "…", "faults": ["…"], …}]};
// each key is a setting name as above, "faults" a list and "props" an object.
std::vector<BoxConfig> parseBoxesJson(const nlohmann::json& document, const BoxConfig& defaults);

}  // namespace kestro::tvbox
