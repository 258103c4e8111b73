// The picker from chosen file to private copy: the sheet, the copies and their clean-up share one
// fixture with a private folder, so their cases stay in one file.

#include "ui/device/file_picker.h"

#include "ui/device/picked_copies.h"
#include "ui/remote/icons.h"
#include "ui/remote/remote_control_view.h"

#include "ui_test_support.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestro::ui::device {
namespace {

namespace fs = std::filesystem;
using Case = DocumentPickerError::Case;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The outcomes a completion received, to check there is exactly one.
struct Outcomes {
    std::vector<DocumentPickerOutcome> received;
    DocumentPickerBridge::Completion completion() {
        return [this](DocumentPickerOutcome outcome) { received.push_back(std::move(outcome)); };
    }
    bool waitForOne() {
        const bool arrived = QTest::qWaitFor([&] { return !received.empty(); }, 5000);
        QCoreApplication::processEvents();
        return arrived;
    }
    const DocumentPickerError* error() const { return std::get_if<DocumentPickerError>(&received.front()); }
    const fs::path* file() const { return std::get_if<fs::path>(&received.front()); }
};

// A window with a QML engine that has the focus, as the app's main window has when the person
// taps "安装 APK".
class FilePickerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            remote::registerRemoteQmlTypes();
            remote::installApplicationFonts();
        });
    }

    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine_.loadData("import QtQuick\nWindow { visible: true; width: 390; height: 700 }");
        ASSERT_EQ(engine_.rootObjects().size(), 1);
        window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().front());
        ASSERT_TRUE(window_);
        // Qt's own file dialog is built on this module (Debian: qml6-module-qt-labs-folderlistmodel);
        // without it the picker cannot open and reports noPresenter.
        QQmlComponent probe(&engine_);
        probe.setData("import QtQml\nimport Qt.labs.folderlistmodel\nQtObject {}\n", QUrl());
        ASSERT_TRUE(probe.isReady()) << "Qt.labs.folderlistmodel is missing: " << probe.errorString().toStdString();
        window_->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_)) << "waited for the window to take the focus";
    }
    void TearDown() override {
        if (auto bridge = DocumentPickerBridge::current()) bridge->documentPickerWasCancelled();
        QCoreApplication::processEvents();
    }

    fs::path userFile(const std::string& name, const std::string& content) {
        const fs::path file = fs::path(folder_.path().toStdString()) / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Opens the picker and chooses `file` in its dialog, as the person would.
    void pickInDialog(const fs::path& file, Outcomes& outcomes) {
        DocumentPickerBridge::presentPicker(outcomes.completion());
        auto bridge = DocumentPickerBridge::current();
        ASSERT_TRUE(bridge) << "the picker is on screen";
        QObject* dialog = bridge->dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->property("parentWindow").value<QWindow*>(), window_);
        QObject* shown = shownDialog();
        ASSERT_TRUE(shown);
        shown->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
        shown->setProperty("selectedFile", QUrl::fromLocalFile(QString::fromStdString(file.string())));
        QMetaObject::invokeMethod(shown, "accept");
        EXPECT_TRUE(outcomes.received.empty()) << "the outcome comes after the dialog's signal has returned";
    }

    // Offscreen there is no desktop dialog: the app's own picker sheet stands in, as a popup of the
    // window. Choosing a file there and pressing its buttons is what a person does.
    QObject* shownDialog() const {
        QObject* dialog = DocumentPickerBridge::current() ? DocumentPickerBridge::current()->dialog() : nullptr;
        if (dialog && dialog->objectName() == QLatin1String("filePickerSheet") && dialog->property("visible").toBool())
            return dialog;
        ADD_FAILURE() << "the picker sheet is not shown on the window";
        return nullptr;
    }

    QTemporaryDir folder_;
    QQmlApplicationEngine engine_;
    QQuickWindow* window_ = nullptr;
};

TEST_F(FilePickerTest, ChosenFileIsCheckedByItsExtensionInAnyCase) {
    struct Pick {
        const char* name;
        bool accepted;
    };
    const Pick picks[] = {
        {"player.apk", true}, {"TV-PLAYER.APK", true}, {"Game.Apk", true},     {"readme", false},
        {"app.apk.zip", false}, {".apk", false},       {"notes.txt", false}, {"apk", false},
    };
    for (const auto& pick : picks) {
        SCOPED_TRACE(pick.name);
        const std::string content = std::string("PK\x03\x04 contents of ") + pick.name;
        const fs::path original = userFile(pick.name, content);
        const auto modified = fs::last_write_time(original);
        Outcomes outcomes;
        pickInDialog(original, outcomes);
        ASSERT_TRUE(outcomes.waitForOne()) << "waited 5 s for the picker's outcome";
        ASSERT_EQ(outcomes.received.size(), 1u);
        EXPECT_FALSE(DocumentPickerBridge::current());
        if (!pick.accepted) {
            // Handed over as an empty stand-in under its own name, for the installation's verdict;
            // its bytes are not copied.
            ASSERT_TRUE(outcomes.file()) << (outcomes.error() ? outcomes.error()->what() : "");
            EXPECT_EQ(pickedFileName(*outcomes.file()), pick.name);
            EXPECT_EQ(fs::file_size(*outcomes.file()), 0u);
            fs::remove(*outcomes.file());
            continue;
        }
        ASSERT_TRUE(outcomes.file()) << (outcomes.error() ? outcomes.error()->what() : "");
        const fs::path copy = *outcomes.file();
        EXPECT_NE(copy, original);
        EXPECT_EQ(copy.parent_path(), DocumentPickerBridge::cacheDirectory());
        EXPECT_EQ(readAll(copy), content);
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // The install deletes the copy; the person's own file stays as it was.
        fs::remove(copy);
        EXPECT_EQ(readAll(original), content);
        EXPECT_EQ(fs::last_write_time(original), modified);
    }
}

TEST_F(FilePickerTest, CancellingDeliversCancelledOnceAfterTheDialogReturns) {
    Outcomes outcomes;
    DocumentPickerBridge::presentPicker(outcomes.completion());
    auto bridge = DocumentPickerBridge::current();
    ASSERT_TRUE(bridge && bridge->dialog());
    QObject* shown = shownDialog();
    ASSERT_TRUE(shown);
    QTest::qWait(100);
    EXPECT_TRUE(window_->grabWindow().save(QStringLiteral(KESTRO_SCREENSHOT_DIR "/file_picker.png")));
    QMetaObject::invokeMethod(shown, "reject");
    EXPECT_TRUE(outcomes.received.empty());
    EXPECT_FALSE(DocumentPickerBridge::current());
    bridge.reset();  // the pending outcome does not need the bridge
    ASSERT_TRUE(outcomes.waitForOne()) << "waited 5 s for the cancel outcome";
    ASSERT_EQ(outcomes.received.size(), 1u);
    ASSERT_TRUE(outcomes.error());
    EXPECT_EQ(*outcomes.error(), DocumentPickerError(Case::cancelled));
    EXPECT_STREQ(outcomes.error()->what(), "已取消");
}

// Where the desktop has no file dialog of its own, the picker is a sheet the size of the window
// whose entries read cleanly however long their names: the name on one line, size and date on the
// next. Folders open with a tap, "上一级" goes back, a tap on a file and "打开" hand it over.
TEST_F(FilePickerTest, TheSheetFillsTheWindowAndItsEntriesAreLegible) {
    const fs::path folder = fs::path(folder_.path().toStdString());
    fs::create_directory(folder / "apps");
    const std::string longName = "腾讯视频 TV 版 极速 超长的文件名字 version 8.2.1.12345 release build (arm64-v8a).apk";
    std::ofstream(folder / "apps" / longName) << std::string(3 * 1024 * 1024, 'x');
    std::ofstream(folder / "notes.txt") << "hello";

    Outcomes outcomes;
    DocumentPickerBridge::presentPicker(outcomes.completion());
    QObject* sheet = shownDialog();
    ASSERT_TRUE(sheet);
    for (QObject* child : window_->findChildren<QObject*>())
        EXPECT_FALSE(child->inherits("QQuickFileDialogImpl") && child->property("visible").toBool())
            << "Qt's own dialog is not drawn";
    EXPECT_EQ(sheet->property("width").toReal(), window_->width());
    EXPECT_EQ(sheet->property("height").toReal(), window_->height());
    sheet->setProperty("currentFolder", QUrl::fromLocalFile(folder_.path()));

    auto find = [&](const QString& name) { return ui::testing::findVisibleItem(window_->contentItem(), name); };
    auto tap = [&](QQuickItem* item) {
        QTest::mouseClick(window_, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(QStringLiteral("pickerEntry_apps")) != nullptr; }, 5000));
    EXPECT_EQ(find(QStringLiteral("pickerCancelButton"))->property("text").toString(), QStringLiteral("取消"));
    EXPECT_EQ(find(QStringLiteral("pickerOpenButton"))->property("text").toString(), QStringLiteral("打开"));
    EXPECT_FALSE(find(QStringLiteral("pickerOpenButton"))->isEnabled()) << "nothing chosen yet";

    tap(find(QStringLiteral("pickerEntry_apps")));
    const QString entryName = QStringLiteral("pickerEntry_") + QString::fromStdString(longName);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(entryName) != nullptr; }, 5000)) << "the folder opened";
    // Grabbing the window lays out and draws what is on screen now.
    EXPECT_TRUE(window_->grabWindow().save(QStringLiteral(KESTRO_SCREENSHOT_DIR "/file_picker_sheet.png")));
    QQuickItem* entry = find(entryName);
    QQuickItem* name = entry->findChild<QQuickItem*>(QStringLiteral("entryName"));
    QQuickItem* details = entry->findChild<QQuickItem*>(QStringLiteral("entryDetails"));
    ASSERT_TRUE(name && details);
    const QRectF nameRect = name->mapRectToScene(QRectF(0, 0, name->width(), name->height()));
    const QRectF detailsRect = details->mapRectToScene(QRectF(0, 0, details->width(), details->height()));
    EXPECT_FALSE(nameRect.intersects(detailsRect)) << "name and details on lines of their own";
    EXPECT_LE(nameRect.right(), window_->width());
    EXPECT_TRUE(name->property("truncated").toBool()) << "a name too long for the row is shortened";
    EXPECT_TRUE(details->property("text").toString().startsWith(QStringLiteral("3.0 MB  ·  ")))
        << details->property("text").toString().toStdString();

    tap(find(QStringLiteral("pickerUpButton")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(QStringLiteral("pickerEntry_notes.txt")) != nullptr; }, 5000))
        << "back in the folder above";
    tap(find(QStringLiteral("pickerEntry_apps")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(entryName) != nullptr; }, 5000));
    tap(find(entryName));
    EXPECT_TRUE(find(QStringLiteral("pickerOpenButton"))->isEnabled());
    tap(find(QStringLiteral("pickerOpenButton")));
    ASSERT_TRUE(outcomes.waitForOne()) << "waited 5 s for the picked copy";
    ASSERT_TRUE(outcomes.file()) << (outcomes.error() ? outcomes.error()->what() : "");
    EXPECT_EQ(outcomes.file()->filename().string().substr(outcomes.file()->filename().string().find('-') + 1), longName);
    fs::remove(*outcomes.file());
}

// Several files in the sheet: a tap chooses a file and a second tap lets it go; "打开" hands over a
// private copy of each chosen file, in the order they were chosen, each with the name it had.
TEST_F(FilePickerTest, SeveralChosenFilesArriveAsCopiesInTheOrderChosen) {
    const fs::path a = userFile("a player.apk", "PK a");
    const fs::path b = userFile("b.apk", "PK b");
    const fs::path c = userFile("C-NEWS.APK", "PK c");
    Outcomes outcomes;
    DocumentPickerBridge::presentPicker(outcomes.completion());
    QObject* sheet = shownDialog();
    ASSERT_TRUE(sheet);
    sheet->setProperty("currentFolder", QUrl::fromLocalFile(folder_.path()));

    auto find = [&](const fs::path& file) {
        const QString name = QStringLiteral("pickerEntry_") + QString::fromStdString(file.filename().string());
        return ui::testing::findVisibleItem(window_->contentItem(), name);
    };
    auto tap = [&](const fs::path& file) {
        QQuickItem* item = find(file);
        ASSERT_TRUE(item) << file;
        QTest::mouseClick(window_, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);  // taps, not a double tap
    };
    auto chosen = [&](const fs::path& file) {
        QQuickItem* mark = find(file)->findChild<QQuickItem*>(QStringLiteral("entryChosen"));
        return mark && mark->isVisible();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(c) != nullptr; }, 5000));
    for (const auto& file : {c, a, b}) tap(file);
    tap(a);  // let go again
    EXPECT_TRUE(chosen(c));
    EXPECT_FALSE(chosen(a));
    EXPECT_TRUE(chosen(b));
    EXPECT_TRUE(window_->grabWindow().save(QStringLiteral(KESTRO_SCREENSHOT_DIR "/file_picker_several.png")));
    QMetaObject::invokeMethod(sheet, "accept");

    ASSERT_TRUE(outcomes.waitForOne()) << "waited 5 s for the copies";
    auto* copies = std::get_if<std::vector<fs::path>>(&outcomes.received.front());
    ASSERT_TRUE(copies) << (outcomes.error() ? outcomes.error()->what() : "one file");
    ASSERT_EQ(copies->size(), 2u);
    EXPECT_EQ(pickedFileName((*copies)[0]), "C-NEWS.APK");
    EXPECT_EQ(pickedFileName((*copies)[1]), "b.apk");
    EXPECT_EQ(readAll((*copies)[0]), "PK c");
    EXPECT_EQ(readAll((*copies)[1]), "PK b");
    EXPECT_EQ(pickedFiles(outcomes.received.front()), *copies);
    for (const auto& copy : *copies) fs::remove(copy);
}

// One file that cannot be copied leaves no copy of the others behind.
TEST(DocumentPickerBridgeTest, SeveralFilesAreAllCopiedOrNone) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path root = folder.path().toStdString();
    auto file = [&](const char* name) {
        std::ofstream(root / name) << "PK " << name;
        return QUrl::fromLocalFile(QString::fromStdString((root / name).string()));
    };
    const QUrl first = file("first.apk");
    const QUrl text = file("notes.txt");
    const QUrl missing = QUrl::fromLocalFile(QString::fromStdString((root / "gone.apk").string()));
    struct Delegation {
        const char* name;
        QList<QUrl> urls;
        Case expected;
    } cases[] = {
        {"one cannot be copied", {first, text, missing}, Case::copyFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes outcomes;
        bool accepted = false;
        auto bridge = std::make_shared<DocumentPickerBridge>(outcomes.completion(), [&] { accepted = true; });
        bridge->documentPickerDidPickDocumentsAt(c.urls);
        bridge.reset();
        ASSERT_TRUE(outcomes.waitForOne()) << "waited 5 s for the outcome";
        ASSERT_TRUE(outcomes.error());
        EXPECT_EQ(outcomes.error()->kind(), c.expected);
        EXPECT_EQ(accepted, c.expected == Case::copyFailed) << "the screen hears of the choice at once";
    }
    const fs::path cache = DocumentPickerBridge::cacheDirectory();
    EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache)) << "no copy is left behind";
}

TEST(PickedCopiesTest, ACopysNameGivesThePickedName) {
    const std::pair<const char*, const char*> names[] = {
        {"/cache/run-x/12-player.apk", "player.apk"}, {"/cache/run-x/3-a-b.apk", "a-b.apk"},
        {"/cache/copy-first.apk", "copy-first.apk"},  {"/cache/-x.apk", "-x.apk"},
        {"/cache/12-", "12-"},                        {"/cache/player.apk", "player.apk"},
    };
    for (const auto& [copy, picked] : names) EXPECT_EQ(pickedFileName(copy), picked) << copy;
}

// The person cancels, and nobody but `current` holds the bridge: the bridge must outlive the
// dialog's signal that finishes it, since that signal's slot is still running on it.
TEST_F(FilePickerTest, CancellingReleasesTheBridgeOnlyAfterTheDialogsSignalReturned) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Outcomes outcomes;
        DocumentPickerBridge::presentPicker(outcomes.completion());
        QObject* shown = shownDialog();
        ASSERT_TRUE(shown);
        bool insideSignal = false;
        bool releasedInsideSignal = false;
        bool released = false;
        QObject::connect(DocumentPickerBridge::current().get(), &QObject::destroyed, [&] {
            released = true;
            releasedInsideSignal = insideSignal;
        });
        insideSignal = true;
        QMetaObject::invokeMethod(shown, "reject");
        insideSignal = false;
        EXPECT_FALSE(releasedInsideSignal) << "the bridge was freed while its slot still ran";
        ASSERT_TRUE(outcomes.waitForOne()) << "waited 5 s for the cancel outcome";
        ASSERT_EQ(outcomes.received.size(), 1u);
        ASSERT_TRUE(outcomes.error());
        EXPECT_EQ(*outcomes.error(), DocumentPickerError(Case::cancelled));
        EXPECT_TRUE(released) << "the bridge is released once its outcome is delivered";
    }
}

// The dialog's callbacks, straight on a bridge: no file at all, or a file that cannot be copied.
TEST(DocumentPickerBridgeTest, NoFileOrAnUnreadableFileGivesNoCopy) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path root = folder.path().toStdString();
    fs::create_directory(root / "dir.apk");
    struct Delegation {
        const char* name;
        QList<QUrl> urls;
        Case expected;
    };
    const Delegation cases[] = {
        {"empty list", {}, Case::cancelled},
        {"missing file", {QUrl::fromLocalFile(QString::fromStdString((root / "gone.apk").string()))}, Case::copyFailed},
        {"folder named like an APK", {QUrl::fromLocalFile(QString::fromStdString((root / "dir.apk").string()))},
         Case::copyFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes outcomes;
        auto bridge = std::make_shared<DocumentPickerBridge>(outcomes.completion());
        bridge->documentPickerDidPickDocumentsAt(c.urls);
        bridge.reset();
        ASSERT_TRUE(outcomes.waitForOne()) << "waited 5 s for the outcome";
        ASSERT_EQ(outcomes.received.size(), 1u);
        ASSERT_TRUE(outcomes.error());
        EXPECT_EQ(outcomes.error()->kind(), c.expected);
    }
    const fs::path cache = DocumentPickerBridge::cacheDirectory();
    EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache)) << "a failed copy leaves nothing behind";
}

TEST(FilePickerWithoutWindowTest, NoWindowGivesNoPresenterAtOnce) {
    ASSERT_EQ(QGuiApplication::focusWindow(), nullptr);
    std::vector<DocumentPickerOutcome> received;
    DocumentPickerBridge::presentPicker([&](DocumentPickerOutcome outcome) { received.push_back(std::move(outcome)); });
    ASSERT_EQ(received.size(), 1u) << "called before presentPicker returned";
    auto* error = std::get_if<DocumentPickerError>(&received.front());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Case::noPresenter);
    EXPECT_STREQ(error->what(), "找不到可以弹出选择器的窗口");
    EXPECT_FALSE(DocumentPickerBridge::current());
}

TEST(TopViewControllerTest, FollowsTheWindowsThatTheFocusedWindowPresents) {
    QQuickWindow main, sheet, alert, unrelated;
    main.show();
    unrelated.show();
    sheet.setTransientParent(&main);
    sheet.show();
    alert.setTransientParent(&sheet);
    alert.show();
    main.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main)) << "waited for the main window to take the focus";
    EXPECT_EQ(TopViewController::current(), &alert);
    alert.hide();
    EXPECT_EQ(TopViewController::current(), &sheet);
}

// Each run's copies live in a folder of its own with a name nobody can guess; the folders of runs
// that ended are removed, a live run's folder and anything that only looks like a folder stay.
TEST(PickedCopyFolderTest, RunsGetUnguessableFoldersAndOnlyStaleOnesAreRemoved) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const fs::path base = scratch.path().toStdString();
    const std::string prefix = "kestro-picked-";

    // A folder planted under the name that used to be predictable is not used.
    const fs::path planted = base / (prefix + std::to_string(::getuid()));
    fs::create_directory(planted);

    PickedCopyFolder live(base, prefix);
    auto folder = live.path();
    ASSERT_TRUE(folder);
    EXPECT_EQ(live.path(), folder) << "one folder per run";
    EXPECT_NE(*folder, planted);
    EXPECT_EQ(folder->parent_path(), base);
    const std::string name = folder->filename().string();
    EXPECT_EQ(name.size(), prefix.size() + 6);
    EXPECT_EQ(name.rfind(prefix, 0), 0u);
    EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(*folder / "1-in-use.apk") << "x";

    // Another run's folder that nobody holds any more, and one that a run still holds.
    PickedCopyFolder* ended = new PickedCopyFolder(base, prefix);
    const fs::path stale = *ended->path();
    std::ofstream(stale / "1-left.apk") << "x";
    delete ended;
    PickedCopyFolder other(base, prefix);
    const fs::path held = *other.path();
    // A link that looks like a run folder, pointing at something that must survive.
    const fs::path target = base / "target";
    fs::create_directory(target);
    std::ofstream(target / "keep") << "x";
    fs::create_directory_symlink(target, base / (prefix + "linked"));
    std::ofstream(base / "loose.apk") << "x";

    PickedCopyFolder::removeStale(base, prefix, /*ownsBase=*/false);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(*folder / "1-in-use.apk"));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(target / "keep"));
    EXPECT_TRUE(fs::is_symlink(base / (prefix + "linked")));
    EXPECT_TRUE(fs::exists(base / "loose.apk")) << "the temporary folder is not the application's own";
    EXPECT_TRUE(fs::exists(planted)) << "a folder with another name is not touched";

    // In the application's own folder, loose copies from older versions go too.
    PickedCopyFolder::removeStale(base, prefix, /*ownsBase=*/true);
    EXPECT_FALSE(fs::exists(base / "loose.apk"));
    EXPECT_TRUE(fs::exists(*folder / "1-in-use.apk"));
}

TEST(DocumentPickerErrorTest, CasesCarryTheirTexts) {
    EXPECT_STREQ(DocumentPickerError(Case::cancelled).what(), "已取消");
    EXPECT_EQ(DocumentPickerError(Case::noPresenter).errorDescription(), "找不到可以弹出选择器的窗口");
    EXPECT_EQ(DocumentPickerError(Case::notAPK).errorDescription(), "请选择 .apk 文件");
    EXPECT_EQ(DocumentPickerError(Case::notAPK), DocumentPickerError(Case::notAPK));
    EXPECT_FALSE(DocumentPickerError(Case::notAPK) == DocumentPickerError(Case::cancelled));
}

}  // namespace
}  // namespace kestro::ui::device
