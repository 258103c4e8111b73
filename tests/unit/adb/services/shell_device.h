#pragma once

// A device that answers the client's shell commands one at a time with outputs a test chooses, as
// real boxes word them, over an in-memory pipe.

#include "support/pipe_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kestro::testing {

class ShellDevice {
public:
    explicit ShellDevice(platform::Runtime& runtime, uint32_t maxData = 0x100000) : pipe_(runtime) {
        connection_ = pipe_.makeConnection();
        pipe_.connect(connection_, maxData);
    }

    const std::shared_ptr<adb::ADBConnection>& connection() const { return connection_; }
    PipeDevice& pipe() { return pipe_; }

    // Waits for the next shell command, returns it without "shell:" (and its payload size), and
    // answers it with `output` and the end of the stream.
    std::string answer(const std::string& output) {
        auto [command, local, remote] = accept();
        if (!output.empty()) {
            pipe_.send(adb::ADBMessage{adb::A_WRTE, remote, local, adb::Bytes(output.begin(), output.end())});
            expect(adb::A_OKAY, local);
        }
        // The client closes its end without answering the CLSE (or has already closed it).
        pipe_.send(adb::ADBMessage{adb::A_CLSE, remote, local, {}});
        return command;
    }

    // Waits for the next shell command and accepts it, but answers nothing.
    std::string acceptSilently() { return accept().command; }

    // Waits for the next shell command, accepts it and then drops the connection.
    std::string acceptAndDrop() {
        auto accepted = accept();
        pipe_.close();
        return accepted.command;
    }

    // The payload size of the OPEN that carried the last command.
    size_t lastOpenSize() const { return lastOpenSize_; }

private:
    struct Accepted {
        std::string command;
        uint32_t local;
        uint32_t remote;
    };

    Accepted accept() {
        // The client closes a stream on its own once a command's status line has come.
        auto open = pipe_.read();
        while (open.command == adb::A_CLSE) open = pipe_.read();
        EXPECT_EQ(open.command, adb::A_OPEN);
        lastOpenSize_ = open.data.size();
        std::string service(open.data.begin(), open.data.end());
        if (!service.empty() && service.back() == '\0') service.pop_back();
        EXPECT_EQ(service.rfind("shell:", 0), 0u) << service;
        const uint32_t remote = nextRemote_++;
        pipe_.send(adb::ADBMessage{adb::A_OKAY, remote, open.arg0, {}});
        return {service.substr(6), open.arg0, remote};
    }

    void expect(uint32_t command, uint32_t local) {
        auto message = pipe_.read();
        EXPECT_EQ(message.command, command);
        EXPECT_EQ(message.arg0, local);
    }

    PipeDevice pipe_;
    std::shared_ptr<adb::ADBConnection> connection_;
    uint32_t nextRemote_ = 100;
    size_t lastOpenSize_ = 0;
};

}  // namespace kestro::testing
