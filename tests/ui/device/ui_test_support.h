#pragma once

// Shared by the UI tests: a Qt event loop that tests can wait on, a collector of Qt warnings,
// temporary folders and loopback networks.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace kestro::ui::testing {

// Runs the Qt event loop until `condition` holds or `limit` passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Runs the Qt event loop for a while, for checks that something does NOT happen.
inline void runEventsFor(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// Collects every warning (and worse) that Qt and QML report while it exists.
class QtWarningCollector {
public:
    QtWarningCollector() {
        std::lock_guard lock(mutex());
        current() = this;
        previous_ = qInstallMessageHandler(&QtWarningCollector::handle);
    }
    ~QtWarningCollector() {
        std::lock_guard lock(mutex());
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QtWarningCollector(const QtWarningCollector&) = delete;
    QtWarningCollector& operator=(const QtWarningCollector&) = delete;

    QStringList warnings() const {
        std::lock_guard lock(mutex());
        return warnings_;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        std::lock_guard lock(mutex());
        if (auto* self = current(); self && type != QtDebugMsg && type != QtInfoMsg) self->warnings_.push_back(message);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static QtWarningCollector*& current() {
        static QtWarningCollector* collector = nullptr;
        return collector;
    }
    QtMessageHandler previous_ = nullptr;
    QStringList warnings_;
};

inline std::filesystem::path makeTempDir(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A loopback /24 (127.0.X) of the test's own and a port that was free on it: tests that run at
// the same time rarely share a network, and every address of it is local without any setup.
struct LoopbackNetwork {
    std::string prefix;
    uint16_t port = 0;

    std::string address(int last) const { return prefix + "." + std::to_string(last); }
    // The host text that the application uses for a box on this network (port included).
    std::string host(int last) const { return address(last) + ":" + std::to_string(port); }

    static LoopbackNetwork pick() {
        std::random_device random;
        std::uniform_int_distribution<int> third(16, 250);
        LoopbackNetwork network;
        network.prefix = "127.0." + std::to_string(third(random));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, network.address(1).c_str(), &address.sin_addr);
        socklen_t length = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind " + network.address(1));
        }
        network.port = ntohs(address.sin_port);
        ::close(fd);
        return network;
    }
};

}  // namespace kestro::ui::testing
