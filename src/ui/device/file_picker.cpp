#include "ui/device/file_picker.h"

#include "ui/device/picked_copies.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThreadPool>

#include <system_error>
#include <utility>


namespace kestro::ui::device {

namespace fs = std::filesystem;

namespace {

const char* descriptionOf(DocumentPickerError::Case kind) {
    switch (kind) {
    case DocumentPickerError::Case::cancelled: return "已取消";
    case DocumentPickerError::Case::noPresenter: return "找不到可以弹出选择器的窗口";
    case DocumentPickerError::Case::notAPK: return "请选择 .apk 文件";
    case DocumentPickerError::Case::copyFailed: return "读不了这个文件";
    }
    return "";
}

constexpr const char* kDialogSource = "qrc:/qt/qml/Kestro/Device/FilePickerDialog.qml";
constexpr const char* kSheetSource = "qrc:/qt/qml/Kestro/Device/FilePickerSheet.qml";

// The bridge whose dialog is on screen. The dialog does not own the bridge; this does, until the
// bridge has reported.
std::shared_ptr<DocumentPickerBridge>& currentBridge() {
    static std::shared_ptr<DocumentPickerBridge> bridge;
    return bridge;
}

QQmlEngine* engineOf(QQuickWindow* window) {
    if (auto* view = qobject_cast<QQuickView*>(window)) return view->engine();
    if (auto* engine = qmlEngine(window)) return engine;
    for (auto* item : window->contentItem()->childItems())
        if (auto* engine = qmlEngine(item)) return engine;
    return nullptr;
}

// Where the desktop offers no native file dialog, Qt falls back to its own QML dialog, which is
// built on Qt.labs.folderlistmodel; Qt 6.4 crashes in open() when that module cannot be loaded.
// Without it there is no picker to show.
bool fileDialogCanOpen(QQmlEngine* engine) {
    QQmlComponent probe(engine);
    probe.setData("import QtQml\nimport Qt.labs.folderlistmodel\nQtObject {}\n", QUrl());
    return probe.isReady();
}

// Whether Qt showed its own QML dialog over `window` (the desktop has no file dialog to offer).
bool showsQtsOwnDialog(QQuickWindow* window) {
    for (QObject* child : window->findChildren<QObject*>())
        if (child->inherits("QQuickFileDialogImpl") && child->property("visible").toBool()) return true;
    return false;
}

QObject* createDialog(QQmlEngine* engine, const char* source, const QVariantMap& properties) {
    QQmlComponent component(engine, QUrl(QString::fromUtf8(source)));
    // Qt 6.4 crashes in createWithInitialProperties() on a component that failed to load; the
    // person is told that no picker could be shown.
    if (!component.isReady()) return nullptr;
    QObject* dialog = component.createWithInitialProperties(properties);
    if (dialog) QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    return dialog;
}

// The desktop either has a file dialog of its own or not, for the whole run.
enum class DesktopDialog { unknown, present, absent };
DesktopDialog& desktopDialog() {
    static DesktopDialog known = DesktopDialog::unknown;
    return known;
}

// The files a dialog names: Qt's dialog holds a list of URLs, the sheet a JavaScript array.
QList<QUrl> urlsOf(QVariant value) {
    if (value.canConvert<QJSValue>() && value.userType() == qMetaTypeId<QJSValue>())
        value = value.value<QJSValue>().toVariant();
    if (value.userType() == qMetaTypeId<QList<QUrl>>()) return value.value<QList<QUrl>>();
    QList<QUrl> urls;
    for (const QVariant& entry : value.toList())
        if (!entry.toUrl().isEmpty()) urls.append(entry.toUrl());
    return urls;
}

QUrl startFolder() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QDir(downloads).exists()) return QUrl::fromLocalFile(downloads);
    return QUrl::fromLocalFile(QDir::homePath());
}

}  // namespace

DocumentPickerError::DocumentPickerError(Case kind) : std::runtime_error(descriptionOf(kind)), kind_(kind) {}

QQuickWindow* TopViewController::current() {
    QWindow* focused = QGuiApplication::focusWindow();
    if (!focused) return nullptr;
    QWindow* top = focused;
    while (QWindow* parent = top->parent()) top = parent;
    // Follow the windows that the current one presents (dialogs and sheets made transient for it).
    for (bool moved = true; moved;) {
        moved = false;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window != top && window->isVisible() && window->transientParent() == top) {
                top = window;
                moved = true;
                break;
            }
        }
    }
    return qobject_cast<QQuickWindow*>(top);
}

DocumentPickerBridge::DocumentPickerBridge(Completion completion, Accepted accepted)
    : completion_(std::move(completion)), accepted_(std::move(accepted)) {}

DocumentPickerBridge::~DocumentPickerBridge() {
    if (dialog_) dialog_->deleteLater();
}

std::shared_ptr<DocumentPickerBridge> DocumentPickerBridge::current() { return currentBridge(); }

void DocumentPickerBridge::presentPicker(Completion completion, Accepted accepted) {
    auto bridge = std::make_shared<DocumentPickerBridge>(std::move(completion), std::move(accepted));
    currentBridge() = bridge;
    QQuickWindow* presenter = TopViewController::current();
    if (!presenter || !bridge->openDialog(presenter)) {
        currentBridge().reset();
        bridge->finished_ = true;
        bridge->completion_(DocumentPickerError(DocumentPickerError::Case::noPresenter));
    }
}

bool DocumentPickerBridge::openDialog(QQuickWindow* presenter) {
    QQmlEngine* engine = engineOf(presenter);
    if (!engine || !fileDialogCanOpen(engine)) return false;
    QObject* dialog = nullptr;
    // Qt's dialog shows the desktop's own file dialog where there is one. Where there is none it
    // draws a QML dialog of its own, whose columns overlap in a narrow window; the sheet stands in
    // for that one. Which case holds is learnt from the first dialog (opened and closed again in
    // the same turn, so it is never drawn).
    if (desktopDialog() != DesktopDialog::absent) {
        dialog = createDialog(engine, kDialogSource,
                              {{QStringLiteral("parentWindow"), QVariant::fromValue<QWindow*>(presenter)},
                               {QStringLiteral("currentFolder"), startFolder()}});
        if (!dialog) return false;
        QMetaObject::invokeMethod(dialog, "open");
        if (desktopDialog() == DesktopDialog::unknown)
            desktopDialog() = showsQtsOwnDialog(presenter) ? DesktopDialog::absent : DesktopDialog::present;
        if (desktopDialog() == DesktopDialog::absent) {
            QMetaObject::invokeMethod(dialog, "close");
            delete dialog;
            dialog = nullptr;
        }
    }
    if (!dialog) {
        dialog = createDialog(engine, kSheetSource,
                              {{QStringLiteral("parent"), QVariant::fromValue<QQuickItem*>(presenter->contentItem())},
                               {QStringLiteral("parentWindow"), QVariant::fromValue<QWindow*>(presenter)},
                               {QStringLiteral("currentFolder"), startFolder()}});
        if (!dialog) return false;
        QMetaObject::invokeMethod(dialog, "open");
    }
    dialog_ = dialog;
    connect(dialog, SIGNAL(accepted()), this, SLOT(dialogAccepted()));
    connect(dialog, SIGNAL(rejected()), this, SLOT(dialogRejected()));
    return true;
}

void DocumentPickerBridge::dialogAccepted() {
    // Both dialogs name the chosen files in `selectedFiles`, and the last one in `selectedFile`.
    QList<QUrl> chosen;
    if (dialog_) {
        chosen = urlsOf(dialog_->property("selectedFiles"));
        const QUrl last = dialog_->property("selectedFile").toUrl();
        if (chosen.isEmpty() && !last.isEmpty()) chosen.append(last);
    }
    documentPickerDidPickDocumentsAt(chosen);
}

void DocumentPickerBridge::dialogRejected() { documentPickerWasCancelled(); }

void DocumentPickerBridge::documentPickerDidPickDocumentsAt(const QList<QUrl>& urls) {
    if (urls.isEmpty()) {
        finish(DocumentPickerError(DocumentPickerError::Case::cancelled));
        return;
    }
    std::vector<fs::path> sources;
    for (const QUrl& chosen : urls) {
        if (!chosen.isLocalFile()) {
            finish(DocumentPickerError(DocumentPickerError::Case::copyFailed));
            return;
        }
        sources.push_back(chosen.toLocalFile().toStdString());
    }
    // An APK can be hundreds of megabytes: the copies are made on a worker, and the bridge stays
    // alive (and in `current`) until they are done. The screen hears of the choice at once.
    if (accepted_) accepted_();
    QThreadPool::globalInstance()->start([self = shared_from_this(), sources = std::move(sources)]() mutable {
        std::vector<fs::path> copies;
        for (const auto& source : sources) {
            // A file that is no APK gets its own verdict at the installation, under its name; its
            // bytes are not copied.
            const auto content = hasAPKExtension(QString::fromStdString(source.filename().string()))
                                     ? PickedContent::copied
                                     : PickedContent::nameOnly;
            auto copy = copyIntoPrivateCache(source, content);
            if (!copy) {
                std::error_code ignored;
                for (const auto& made : copies) fs::remove(made, ignored);
                copies.clear();
                break;
            }
            copies.push_back(std::move(*copy));
        }
        // The bridge is a QObject of the UI thread: its last reference must be dropped there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = std::move(self), copies = std::move(copies)]() mutable {
                if (copies.empty()) self->finish(DocumentPickerError(DocumentPickerError::Case::copyFailed));
                else if (copies.size() == 1) self->finish(std::move(copies.front()));
                else self->finish(std::move(copies));
            },
            Qt::QueuedConnection);
    });
}

void DocumentPickerBridge::documentPickerWasCancelled() { finish(DocumentPickerError(DocumentPickerError::Case::cancelled)); }

void DocumentPickerBridge::finish(DocumentPickerOutcome outcome) {
    if (finished_) return;
    finished_ = true;
    if (dialog_) dialog_->deleteLater();
    // `current` may hold the last reference to this bridge, and this runs inside the dialog's own
    // signal: the reference moves into the queued step, so the bridge is released on a later turn
    // of the UI thread and nothing here runs on a freed bridge. A newer picker may have taken
    // `current` in the meantime; it stays.
    std::shared_ptr<DocumentPickerBridge> released;
    if (currentBridge().get() == this) released = std::exchange(currentBridge(), nullptr);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [released = std::move(released), completion = completion_, outcome = std::move(outcome)]() mutable {
            completion(std::move(outcome));
            released.reset();
        },
        Qt::QueuedConnection);
}

fs::path DocumentPickerBridge::cacheDirectory() { return pickedCopies().path().value_or(fs::path()); }

std::vector<fs::path> pickedFiles(const DocumentPickerOutcome& outcome) {
    if (auto* one = std::get_if<fs::path>(&outcome)) return {*one};
    if (auto* several = std::get_if<std::vector<fs::path>>(&outcome)) return *several;
    return {};
}

bool hasAPKExtension(const QString& path) {
    const QString name = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) return false;
    return name.mid(dot + 1).toLower() == QLatin1String("apk");
}

}  // namespace kestro::ui::device
