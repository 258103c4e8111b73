#include "cli/box_command.h"

#include "cli/run_report.h"
#include "keys/key_manager.h"
#include "platform/tasks.h"

#include <chrono>

namespace kestro::cli {

int runOnBoxes(platform::Runtime& runtime, Console& console, BoxRun::Plan plan, ReportStyle style) {
    // The key is read or made here, before any handshake: made on the network thread, it would
    // hold up every box at once. Its failure has its own text.
    auto& keyManager = keys::ADBKeyManager::shared();
    keyManager.privateKey();

    std::unique_ptr<RunReport> report = style == ReportStyle::singleBox  ? singleBoxReport(console)
                                        : style == ReportStyle::liveTable ? liveTableReport(console)
                                                                          : jsonLinesReport(console);
    auto board = std::make_shared<RunBoard>(plan.hosts, plan.actions);
    auto run = BoxRun::create(runtime.executor(), std::move(plan), board, adb::clientKeyFrom(keyManager));
    platform::spawn(runtime.executor(), run->run(), [board](std::exception_ptr) { board->markRunOver(); });
    // The first signature's set-up runs here while the network thread connects and waits for the
    // first box's token.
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
