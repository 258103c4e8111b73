#include "ui/app/single_instance.h"

#include "ui/device/ui_test_support.h"

#include "../../support/temp_dir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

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
    QSignalSpy raised(running.get(), &SingleInstance::raiseRequested);

    SingleInstance second(runtime, dir.path() / "." / "config");
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.error().isEmpty()) << second.error().toStdString();
    EXPECT_TRUE(second.askRunningToRaise());
    EXPECT_TRUE(waitUntil([&] { return raised.count() == 1; })) << "waited for the running app to be asked";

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

}  // namespace
}  // namespace kestro::ui::app
