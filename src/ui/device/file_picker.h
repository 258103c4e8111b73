#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

class QQmlEngine;
class QQuickWindow;

namespace kestro::ui::device {

// Why the picker hands over no file. The description is the user-facing text; the device screen
// shows it after "选择文件失败：" (nothing for `cancelled`).
class DocumentPickerError : public std::runtime_error {
public:
    enum class Case {
        cancelled,    // "已取消"
        noPresenter,  // "找不到可以弹出选择器的窗口"
        notAPK,       // "请选择 .apk 文件"
        copyFailed,   // "读不了这个文件": the chosen file could not be copied into the app's cache
    };

    explicit DocumentPickerError(Case kind);
    Case kind() const { return kind_; }
    std::string errorDescription() const { return what(); }
    friend bool operator==(const DocumentPickerError& a, const DocumentPickerError& b) { return a.kind_ == b.kind_; }

private:
    Case kind_;
};

// The outcome of one pick: the app's private copy of the chosen file (which the app may read and
// delete as it likes; the person's own file is never touched), the copies of several chosen files
// in the order the dialog names them, or the reason there is none.
using DocumentPickerOutcome =
    std::variant<std::filesystem::path, std::vector<std::filesystem::path>, DocumentPickerError>;

// The copies an outcome hands over, one or several; none for an error.
std::vector<std::filesystem::path> pickedFiles(const DocumentPickerOutcome& outcome);

// The window that the picker is presented over: the window that has the keyboard focus, or the
// top-most visible window that it presents (a window whose transient parent it is), followed
// further up while there is one. Nothing when no window has the focus.
struct TopViewController {
    static QQuickWindow* current();
};

// The glue between the device screen and Qt's file dialog. presentPicker() opens the dialog over
// the top window and reports exactly one outcome, always on the UI thread and never from inside
// the dialog's own signal: private copies of the chosen files (one or several), or a
// DocumentPickerError. Before that, once the person has chosen files,
// `accepted` runs (on the UI thread) while the private copies are still being made, so the screen
// can count as busy from that moment. Only one dialog is expected at a time; a second presentPicker() replaces the bridge
// in `current`.
class DocumentPickerBridge : public QObject, public std::enable_shared_from_this<DocumentPickerBridge> {
    Q_OBJECT

public:
    using Completion = std::function<void(DocumentPickerOutcome)>;
    using Accepted = std::function<void()>;

    explicit DocumentPickerBridge(Completion completion, Accepted accepted = {});
    ~DocumentPickerBridge() override;

    // Without a window to present from, `completion` runs before this returns, with noPresenter.
    static void presentPicker(Completion completion, Accepted accepted = {});
    // The bridge whose dialog is on screen, if any.
    static std::shared_ptr<DocumentPickerBridge> current();

    // The dialog's two outcomes. Picked files are copied into the app's cache off the UI thread;
    // if any copy fails, none is kept. A file whose name has no .apk extension is handed over as
    // an empty stand-in of the same name (see PickedContent::nameOnly), for the installation to
    // give it a verdict of its own.
    void documentPickerDidPickDocumentsAt(const QList<QUrl>& urls);
    void documentPickerWasCancelled();

    // The QML FileDialog on screen (while presented).
    QObject* dialog() const { return dialog_.data(); }

    // Where this run keeps its private copies (see pickedCopies()).
    static std::filesystem::path cacheDirectory();

private slots:
    void dialogAccepted();
    void dialogRejected();

private:
    bool openDialog(QQuickWindow* presenter);
    void finish(DocumentPickerOutcome outcome);

    const Completion completion_;
    const Accepted accepted_;
    QPointer<QObject> dialog_;
    bool finished_ = false;
};

// True when the last component of `path` has the extension "apk" in any letter case. A leading dot
// alone ("/x/.apk") is a hidden file's name, not an extension.
bool hasAPKExtension(const QString& path);

}  // namespace kestro::ui::device
