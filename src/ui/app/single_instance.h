#pragma once

#include <QObject>
#include <QString>

#include <filesystem>

class QLocalServer;

namespace kestro::ui::app {

// One running app per user and settings folder: two windows over the same saved state would each
// show their own idea of it. The first start holds a lock file in the user's runtime folder and
// listens on a local socket beside it; a later start finds the lock held, asks the running app
// over the socket to bring its window forward, and ends.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `runtimeFolder` holds the lock and the socket (defaultRuntimeFolder() in a normal run);
    // `stateFolder` is the settings folder whose app this is.
    SingleInstance(std::filesystem::path runtimeFolder, const std::filesystem::path& stateFolder,
                   QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the running app: it holds the lock from now on and emits
    // raiseRequested() whenever a later start asks. False when another process holds it, or when
    // the lock could not be taken at all (error() says why).
    bool claim();
    // For a later start: asks the running app to raise its window. False when it could not be
    // reached within `timeoutMs`.
    bool askRunningToRaise(int timeoutMs = 5000);
    QString error() const { return error_; }

    // $XDG_RUNTIME_DIR when it is an absolute path, else a private folder of this user in the
    // system's temporary folder.
    static std::filesystem::path defaultRuntimeFolder();

signals:
    void raiseRequested();

private:
    std::filesystem::path lockPath_;
    QString socketPath_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
    QString error_;
};

}  // namespace kestro::ui::app
