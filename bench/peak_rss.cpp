// kestro-peak-rss --report FILE -- COMMAND [ARGS…]
//
// Runs one command and writes "STATUS SECONDS MAXRSS_KIB" to FILE: its exit status (128 + signal
// when killed), its wall time and its peak resident memory from wait4().
//
// Why a program of its own: Linux carries a process's peak RSS across fork and exec, so a command
// started from a big parent (the Python runner) reports at least the parent's size. Started from
// this small launcher, the figure is the command's own unless the command stays below the
// launcher's ~1 MiB.
//
// The command finds the launcher's clock reading from just before fork() in KESTRO_BENCH_LAUNCH_NS
// (CLOCK_MONOTONIC, nanoseconds), so a program that reads it can tell how long its own start took.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[1], "--report") != 0 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: %s --report FILE -- COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    const char* report = argv[2];
    char** command = argv + 4;

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const std::string launched = std::to_string(static_cast<long long>(start.tv_sec) * 1000000000LL + start.tv_nsec);
    ::setenv("KESTRO_BENCH_LAUNCH_NS", launched.c_str(), 1);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        execvp(command[0], command);
        std::fprintf(stderr, "%s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    FILE* out = std::fopen(report, "w");
    if (!out) {
        std::perror(report);
        return 2;
    }
    std::fprintf(out, "%d %.6f %ld\n", code, seconds, usage.ru_maxrss);
    std::fclose(out);
    return code;
}
