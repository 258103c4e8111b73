/*
 * Keeps to one app per user and settings folder with two files that share a hashed name: a lock
 * that decides who runs and a socket that carries the request to come forward. claim() takes the
 * lock before it touches the socket, since only the lock's holder may replace it. A start that
 * finds the lock held calls askRunningToRaise() instead, which connects to that socket. The lock
 * lasts while lockFd_ is open, so it also goes when the process dies.
 */
#include "ui/app/single_instance.h"

#include "platform/app_dirs.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestro::ui::app {

SingleInstance::SingleInstance(std::filesystem::path runtimeFolder, const std::filesystem::path& stateFolder,
                               QObject* parent)
    : QObject(parent) {
    // The settings folder as written and through its links: two spellings of one folder are one app.
    std::error_code ignored;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(stateFolder, ignored), ignored);
    // Sixteen hex digits stand for the folder however long its path is, which keeps the socket's
    // path short; the system allows such paths only about a hundred bytes.
    const QByteArray key = QCryptographicHash::hash(QByteArray::fromStdString(resolved.string()),
                                                    QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    const std::string base = "kestro-app-" + std::to_string(::geteuid()) + "-" + key.toStdString();
    lockPath_ = runtimeFolder / (base + ".lock");
    socketPath_ = QString::fromStdString((runtimeFolder / (base + ".socket")).string());
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::filesystem::path SingleInstance::defaultRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return runtime;
    return std::filesystem::temp_directory_path() / ("kestro-app-" + std::to_string(::geteuid()));
}

bool SingleInstance::claim() {
    if (!platform::createPrivateDirectory(lockPath_.parent_path())) {
        error_ = QStringLiteral("不能用文件夹 %1").arg(QString::fromStdString(lockPath_.parent_path().string()));
        return false;
    }
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        error_ = QString::fromStdString("打不开 " + lockPath_.string() + "（" + platform::fileErrorReason(errno) + "）");
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. error_ stays empty here, and
    // main() takes false with an empty error as another app running.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // The lock is ours, so a socket file left there belongs to a run that has ended.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        // The app still runs; later starts then cannot reach it, and say so.
        error_ = server_->errorString();
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // Connecting is the whole request; the bytes sent are not read. deleteLater is connected
        // first because disconnectFromServer() may emit disconnected right away.
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            emit raiseRequested();
        }
    });
    return true;
}

bool SingleInstance::askRunningToRaise(int timeoutMs) {
    // The running app may have only just taken the lock and not listen yet.
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(socketPath_);
        // The wait is at least 1 ms even with no time left, so a timeout of 0 still makes one try.
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
            socket.write("raise\n");
            socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
            socket.disconnectFromServer();
            return true;
        }
        // A missing socket fails at once, so the short sleep keeps the retries from spinning.
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
}

}  // namespace kestro::ui::app
