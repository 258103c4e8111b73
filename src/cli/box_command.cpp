#include "cli/box_command.h"

#include "cli/commands.h"
#include "cli/run_report.h"
#include "keys/key_manager.h"
#include "platform/tasks.h"

#include <chrono>

namespace kestro::cli {

int runOnBoxes(platform::Runtime& runtime, Console& console, BoxRun::Plan plan, ReportStyle style) {
    auto& keyManager = keys::ADBKeyManager::shared();
    std::unique_ptr<RunReport> report = style == ReportStyle::singleBox  ? singleBoxReport(console)
                                        : style == ReportStyle::liveTable ? liveTableReport(console)
                                        : style == ReportStyle::plainLines ? plainLinesReport(console)
                                                                          : jsonLinesReport(console);
    auto board = std::make_shared<RunBoard>(plan.hosts, plan.actions);
    auto run = BoxRun::create(runtime.executor(), std::move(plan), board, adb::clientKeyFrom(keyManager));
    platform::spawn(runtime.executor(), run->run(), [board](std::exception_ptr) { board->markRunOver(); });
    // While the network thread connects and waits for the first box's token, the key is read (or
    // made) here, not on that thread, where making it would hold up every box at once: a handshake
    // that needs it first waits for it. A key that cannot be had ends the command with its own
    // text. Then OpenSSL's set-up of signing runs.
    loadClientKey(console);
    keyManager.prepareToSign();
    for (;;) {
        RunBoard::Changes changes = board->waitForChanges(std::chrono::milliseconds(100));
        report->show(changes, *board);
        if (changes.runOver) break;
    }
    report->finish(*board);
    return exitStatusOf(board->boxes(), board->interruptions());
}

}  // namespace kestro::cli
