/*
 * Checks that a settings folder has one running app at a time, at two levels. The first test
 * drives SingleInstance objects within one process: claim() decides which of them runs, and
 * askRunningToRaise() on a refused one shows up as raiseRequested on the holder. The second starts
 * the real executable twice over the same folders and judges by exit code, message and process
 * state. Both keep their runtime and config folders under a temporary directory.
 */
#include "ui/app/single_instance.h"

#include "ui/device/ui_test_support.h"

#include "../../support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace kestro::ui::app {
namespace {
using ui::testing::waitUntil;

// One app per settings folder: a later start over the same folder (however it is spelled) reaches
// the running one and asks it to come forward; another folder runs beside it; once the running one
// has ended, the next start runs.
TEST(SingleInstanceTest, ASecondStartRaisesTheRunningOne) {
    kestro::testing::TempDir dir("kestro-single-instance");
    const auto runtime = dir.path() / "runtime";
    const auto state = dir.path() / "config";

    auto running = std::make_unique<SingleInstance>(runtime, state);
    ASSERT_TRUE(running->claim()) << running->error().toStdString();
    EXPECT_TRUE(running->error().isEmpty()) << running->error().toStdString();
    // The spy counts only signals emitted after it is built, so it has to exist before the second
    // start asks.
    QSignalSpy raised(running.get(), &SingleInstance::raiseRequested);

    // The extra "." gives a different path string for the same folder, so comparing the raw text
    // would let both run.
    SingleInstance second(runtime, dir.path() / "." / "config");
    EXPECT_FALSE(second.claim());
    // A refusal because another run holds the folder is not an error: claim() returns false and
    // error() stays empty.
    EXPECT_TRUE(second.error().isEmpty()) << second.error().toStdString();
    EXPECT_TRUE(second.askRunningToRaise());
    EXPECT_TRUE(waitUntil([&] { return raised.count() == 1; })) << "waited for the running app to be asked";

    // The runtime folder is the same here, so the settings folder alone keeps the two apart.
    SingleInstance otherFolder(runtime, dir.path() / "other-config");
    EXPECT_TRUE(otherFolder.claim());

    running.reset();
    SingleInstance next(runtime, state);
    EXPECT_TRUE(next.claim()) << "the lock of an ended run is free again";
    QSignalSpy nextRaised(&next, &SingleInstance::raiseRequested);
    SingleInstance third(runtime, state);
    EXPECT_FALSE(third.claim());
    EXPECT_TRUE(third.askRunningToRaise()) << "a socket left by the ended run is replaced";
    EXPECT_TRUE(waitUntil([&] { return nextRaised.count() == 1; })) << "waited for the new running app to be asked";
}

// The executable: a second start over the same folders ends at once, leaving the first running.
TEST(SingleInstanceTest, ASecondKestroAppEndsAndTheFirstKeepsRunning) {
    kestro::testing::TempDir dir("kestro-single-app");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((dir.path() / "runtime").string()));
    const QStringList arguments{QStringLiteral("--config-dir"), QString::fromStdString((dir.path() / "config").string()),
                                QStringLiteral("--data-dir"), QString::fromStdString((dir.path() / "data").string()),
                                QStringLiteral("--quit-after"), QStringLiteral("120")};
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(QStringLiteral(KESTRO_APP_EXECUTABLE), arguments);
    ASSERT_TRUE(first.waitForStarted(10000));
    // The runtime folder may not exist yet, and directory_iterator throws on a missing path, hence
    // the check first.
    auto listening = [&] {
        if (!std::filesystem::exists(dir.path() / "runtime")) return false;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "runtime"))
            if (entry.path().extension() == ".socket") return true;
        return false;
    };
    // Started any earlier, the second process could win the claim itself and keep running.
    ASSERT_TRUE(waitUntil(listening, std::chrono::seconds(30))) << "waited for the first app to listen";

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(KESTRO_APP_EXECUTABLE), arguments);
    ASSERT_TRUE(second.waitForFinished(30000)) << "the second start did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardError()).contains(QStringLiteral("已经在运行，已切换到它的窗口")));
    EXPECT_EQ(first.state(), QProcess::Running);

    // Ends the first app through its own quit path; a QProcess destroyed while still running kills
    // its process.
    first.terminate();
    EXPECT_TRUE(first.waitForFinished(30000)) << "the first app did not quit on SIGTERM";
}

}  // namespace
}  // namespace kestro::ui::app
