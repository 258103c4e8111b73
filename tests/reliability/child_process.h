#pragma once

// A program that a test starts and always ends: its standard output and error go to files, every
// wait has a bound, and the process is killed when the object goes away (or when the test process
// dies, through the parent-death signal), so no box or client outlives its test.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kestro::testing {

// The full path of a program found on PATH (or the name itself when it already has a slash).
inline std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return name;
}

class ChildProcess {
public:
    // Starts `argv` (argv[0] looked up on PATH) with `extraEnvironment` ("NAME=value") added to
    // this process's own. Output goes to LOGDIR/NAME.out and LOGDIR/NAME.err.
    ChildProcess(std::vector<std::string> argv, const std::filesystem::path& logDir, const std::string& name,
                 const std::vector<std::string>& extraEnvironment = {})
        : outPath_(logDir / (name + ".out")), errPath_(logDir / (name + ".err")) {
        argv[0] = programPath(argv[0]);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        // Everything the child needs is built before fork(): after it only async-signal-safe calls.
        std::vector<char*> args, envs;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : environment) envs.push_back(e.data());
        envs.push_back(nullptr);
        std::string out = outPath_.string(), err = errPath_.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = ::open("/dev/null", O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0) ::_exit(126);
            ::dup2(in, 0), ::dup2(o, 1), ::dup2(e, 2);
            ::execve(args[0], args.data(), envs.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        poll();
        return !status_;
    }

    // The exit status (128 + signal for a killed process), or nothing if it is still running
    // after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!poll() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    // Waits until standard output holds a line containing `text`; returns that line.
    std::optional<std::string> waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::istringstream lines(out());
            for (std::string line; std::getline(lines, line);) {
                if (line.find(text) != std::string::npos) return line;
            }
            if (!running() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string out() const { return slurp(outPath_); }
    std::string err() const { return slurp(errPath_); }

    void signal(int number) {
        if (!poll()) ::kill(pid_, number);
    }

    // Ends the process: SIGTERM, then SIGKILL if it has not gone within two seconds.
    void kill() {
        if (pid_ <= 0 || poll()) return;
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(2))) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }

private:
    // True once the process has ended (and been reaped).
    bool poll() {
        if (status_) return true;
        if (pid_ <= 0) return false;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
    static std::string slurp(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace kestro::testing
