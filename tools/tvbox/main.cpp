// kestro-tvbox: one or more virtual Android TV boxes that speak the device side of ADB over TCP.

#include "tvbox/box.h"
#include "tvbox/events.h"
#include "tvbox/mdns_advert.h"

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

using namespace kestro::tvbox;

// The options become one BoxConfig per box first, and the boxes are started from those. A setting
// that cannot be used ends the run with status 2, a box that does not start with status 1, and a
// signal with 0. One thread, this one, runs the io_context that is handed to each box, so a
// handler that blocks there holds up the others.
int main(int argc, char** argv) {
    CLI::App app{"A virtual Android TV box: the device side of ADB over TCP, with a built-in shell, file sync, "
                 "a package manager stand-in and an event log of what the TV received."};
    // CLI11 binds these variables by reference and writes to them while parsing, and
    // capture_default_str() copies the value of that moment into the help text. A variable must
    // therefore hold its default before its add_option() call.
    std::string listen = "127.0.0.1:5555";
    std::string model = "Kestro TV";
    std::string auth = "accept";
    double promptDelay = 2;
    std::string dataDir;
    std::string events = "-";
    uint32_t maxPayload = 1024 * 1024;
    bool strictChecksum = false;
    double inputStart = 0;
    double inputJitter = 0;
    int sdk = 30;
    std::string failInstall;
    std::string features = "cmd";
    std::string freeSpace;
    // Repeated options collect here in the order given. Whether --box or --config was used decides
    // further down how the configs are built.
    std::vector<std::string> faults;
    std::vector<std::string> boxSpecs;
    std::string configFile;
    bool allowNonLoopback = false;
    std::string mdnsName;

    app.add_option("--listen", listen, "ADDR:PORT to listen on")->capture_default_str();
    app.add_option("--model", model, "model name in the banner (ro.product.model)")->capture_default_str();
    app.add_option("--auth", auth, "what to do with a key the box does not trust: accept, prompt, deny or off")
        ->capture_default_str();
    app.add_option("--prompt-delay", promptDelay, "seconds until the prompt is allowed (--auth prompt)")
        ->capture_default_str();
    app.add_option("--data-dir", dataDir,
                   "the box's file system root (several boxes: one sub-folder each); default ./tvbox-data");
    app.add_option("--events", events, "event log file (JSON lines), - for standard output")->capture_default_str();
    app.add_option("--max-payload", maxPayload, "the box's largest message payload, 256 to 1048576 (4096 for an old box)")
        ->capture_default_str();
    app.add_flag("--strict-checksum", strictChecksum, "close the connection on a wrong checksum from the client");
    app.add_option("--input-start", inputStart,
                   "milliseconds each `input` run takes before its keys or text are recorded (a box starting its "
                   "input tool); shell commands of one connection run side by side meanwhile")
        ->capture_default_str();
    app.add_option("--input-jitter", inputJitter, "a random extra of 0 to this many milliseconds for each `input` run")
        ->capture_default_str();
    app.add_option("--sdk", sdk, "Android SDK level (ro.build.version.sdk; ro.build.version.release follows)")
        ->capture_default_str();
    app.add_option("--fail-install", failInstall,
                   "every `pm install` fails with this code, worded as a device words it, e.g. "
                   "INSTALL_FAILED_UPDATE_INCOMPATIBLE (the same as --fault pm-fail=CODE)");
    app.add_option("--features", features,
                   "what the banner lists: cmd (packages stream into `cmd package install`), abb_exec beside it "
                   "(cmd,abb_exec), or none for an old box that takes packages by push and `pm install`")
        ->capture_default_str();
    app.add_option("--free-space", freeSpace,
                   "storage free in /data for files in /data/local/tmp and installed packages, in bytes or with "
                   "K, M or G (e.g. 120M); default: as much as the host has");
    app.add_option("--fault", faults,
                   "misbehave on request, NAME[=VALUE], repeatable: no-handshake, close-after=N, "
                   "stall-okay[=SERVICE], bad-magic[=MOMENT], bad-checksum[=MOMENT], oversize[=MOMENT] "
                   "(MOMENT: auth, cnxn, open, write, ack), refuse-open[=SERVICE], mute-shell[=COMMAND], disk-full[=BYTES], pm-drop, "
                   "pm-fail=CODE, pm-time=S, reboot-offline=S, reboot-refuse, no-shell-v2, input-delay=S (--input-start in seconds), "
                   "small-payload");
    app.add_option("--box", boxSpecs,
                   "host one more box, e.g. 'listen=127.0.0.2:5555,model=客厅电视,auth=prompt,fault=pm-drop' "
                   "(settings: listen, model, product, device, auth, prompt-delay, data-dir, events, max-payload, "
                   "strict-checksum, input-start, input-jitter, sdk, fail-install, features, free-space, fault, prop=NAME=VALUE); the options "
                   "above are the defaults");
    app.add_option("--config", configFile, "JSON file with {\"boxes\": [{\"listen\": …, \"model\": …}, …]}");
    app.add_flag("--allow-non-loopback", allowNonLoopback,
                 "permit listening on an address other than 127.0.0.0/8 or ::1 (reachable from the network)");
    app.set_version_flag("-V,--version", "kestro-tvbox " KESTRO_VERSION);
    app.footer("The box's shell runs no host commands. It understands ;, &&, ||, quotes, $?, $NAME, ${NAME}, $(...), "
               "NAME=value and redirections, and the commands echo, cat, rm, ls, getprop, sleep, reboot, exit, true, "
               "false, :, input (keyevent [--longpress|--doubletap] CODE..., text TEXT), pm (install, list packages, "
               "path, uninstall), ime (list [-a] [-s], enable, disable, set) and settings (get, put, delete, list). "
               "Packages and settings are kept in DATA-DIR/data/system/kestro-device.json.");
    app.add_option("--mdns", mdnsName,
                   "announce the box (of --listen) over mDNS as an _adb._tcp service of this name, as adbd does; "
                   "needs avahi-daemon and a real network (not loopback)");
    // Returns from main on a bad command line, and also after --help or --version, with the exit
    // code CLI11 chooses. No event log or box has been opened by then.
    CLI11_PARSE(app, argc, argv);

    std::vector<BoxConfig> configs;
    try {
        // The base for each box: the single box copies it, and parseBoxSpec() and parseBoxesJson()
        // receive it as their starting point. It must be filled in completely before either of
        // them is called.
        BoxConfig defaults;
        defaults.allowNonLoopback = allowNonLoopback;
        applySetting(defaults, "model", model);
        applySetting(defaults, "auth", auth);
        defaults.promptDelaySeconds = promptDelay;
        applySetting(defaults, "max-payload", std::to_string(maxPayload));
        defaults.strictChecksum = strictChecksum;
        // Numbers travel as text here. std::to_string() writes a double with six decimals, so 12.5
        // arrives as "12.500000" and smaller fractions are rounded away.
        applySetting(defaults, "input-start", std::to_string(inputStart));
        applySetting(defaults, "input-jitter", std::to_string(inputJitter));
        applySetting(defaults, "sdk", std::to_string(sdk));
        // An empty string means the option was not given, and the setting then keeps what
        // BoxConfig starts with.
        if (!failInstall.empty()) applySetting(defaults, "fail-install", failInstall);
        applySetting(defaults, "features", features);
        if (!freeSpace.empty()) applySetting(defaults, "free-space", freeSpace);
        for (const auto& fault : faults) applyFault(defaults, fault);
        // Left empty on purpose: an empty value marks a box that names no event log of its own,
        // and such a box falls back to --events when the sinks are chosen below.
        defaults.events.clear();

        const std::filesystem::path baseDir = dataDir.empty() ? std::string("tvbox-data") : dataDir;
        // One --box or a --config is enough to take the second branch, even if it describes a
        // single box. That box then gets a sub-folder, while a box made from --listen alone uses
        // the base folder itself.
        const bool several = !boxSpecs.empty() || !configFile.empty();
        if (!several) {
            BoxConfig single = defaults;
            applySetting(single, "listen", listen);
            single.dataDir = baseDir;
            configs.push_back(std::move(single));
        } else {
            // Boxes from --box come first and those of the JSON file after them; they are started
            // in this order too.
            for (const auto& spec : boxSpecs) configs.push_back(parseBoxSpec(spec, defaults));
            if (!configFile.empty()) {
                std::ifstream in(configFile);
                if (!in) throw std::invalid_argument("cannot read " + configFile);
                auto fromFile = parseBoxesJson(nlohmann::json::parse(in), defaults);
                configs.insert(configs.end(), fromFile.begin(), fromFile.end());
            }
            // Boxes without a folder of their own get one below the common one, named by address.
            for (auto& config : configs) {
                if (config.dataDir.empty()) {
                    config.dataDir = baseDir / (config.address + "_" + std::to_string(config.port));
                }
            }
        }
        // Boxes that log to the same place share one sink, so their lines never interleave.
        std::map<std::string, std::shared_ptr<EventSink>> sinks;
        for (auto& config : configs) {
            std::string target = config.events.empty() ? events : config.events;
            // The lookup inserts a null pointer for a target seen for the first time, and the
            // reference lets the next line fill that entry in place. Two boxes that both log to
            // "-" thus open it once. Targets are compared as text, so a.log and ./a.log count as
            // two.
            auto& sink = sinks[target];
            if (!sink) sink = EventSink::open(target);
            config.eventSink = sink;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestro-tvbox: %s\n", e.what());
        return 2;
    }

    // Declared before the boxes and the signal set, so it is destroyed after them; both use its
    // executor.
    asio::io_context io;
    std::vector<std::shared_ptr<Box>> boxes;
    try {
        for (auto& config : configs) {
            // A failure is thrown and leaves the loop, so either all the boxes run or the program
            // ends.
            auto box = Box::start(io.get_executor(), config);
            std::printf("listening on %s\n", box->address().c_str());
            // Standard output is buffered in full when it goes to a pipe or a file. Without the
            // flush, a program that waits for this line before connecting could wait forever.
            std::fflush(stdout);
            boxes.push_back(std::move(box));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestro-tvbox: %s\n", e.what());
        // The boxes started before the one that failed are in the list and are stopped before the
        // program ends.
        for (auto& box : boxes) box->stop();
        return 1;
    }

    // Declared after the boxes, so the announcement is withdrawn before they are destroyed. No
    // failure below ends the program: the boxes go on serving without being announced.
    std::unique_ptr<MdnsAdvert> advert;
    if (!mdnsName.empty()) {
        if (boxes.size() != 1) {
            std::fprintf(stderr, "kestro-tvbox: --mdns announces one box (--listen), not several\n");
        } else if (boxes.front()->config().address.rfind("127.", 0) == 0 || boxes.front()->config().address == "::1") {
            std::fprintf(stderr, "kestro-tvbox: --mdns: mDNS needs a real network; a box on loopback is not announced\n");
        } else {
            std::string reason;
            // The port comes from the running box, not from the option text. The box must
            // therefore have been started before it is announced.
            advert = MdnsAdvert::start(mdnsName, boxes.front()->port(), reason);
            if (!advert) std::fprintf(stderr, "kestro-tvbox: --mdns: avahi-daemon not reachable (%s); not announced\n", reason.c_str());
        }
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler refers to main's own variables, which is sound because run() is called in this
    // same scope. The wait is good for one signal, and an error code means that it was cancelled.
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec) return;
        for (auto& box : boxes) box->stop();
        // Makes run() return without waiting for handlers that are still queued, so anything a box
        // must do at its end has to happen inside stop().
        io.stop();
    });
    // The pending signal wait counts as work, so this keeps running even while no box has anything
    // to do.
    io.run();
    return 0;
}
