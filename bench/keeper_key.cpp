// kestro-keeper-key SOCKET CODE: presses one key through kestro-keeper-proto (a prototype, for
// measuring only). It writes "CODE\n" to the keeper's Unix socket and waits for its answer; the
// exit status is 0 for "ok", 1 for anything else. Plain POSIX calls and nothing else, so that the
// process starts as fast as a process can.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET CODE\n", argv[0]);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "socket path too long\n");
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    char line[32];
    int length = std::snprintf(line, sizeof line, "%s\n", argv[2]);
    if (length <= 0 || length >= static_cast<int>(sizeof line) || ::write(fd, line, static_cast<size_t>(length)) != length) {
        std::fprintf(stderr, "cannot send the press\n");
        return 1;
    }
    char reply[512];
    size_t got = 0;
    while (got < sizeof reply - 1) {
        ssize_t n = ::read(fd, reply + got, sizeof reply - 1 - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (std::memchr(reply, '\n', got)) break;
    }
    reply[got] = '\0';
    ::close(fd);
    if (std::strcmp(reply, "ok\n") != 0) {
        std::fprintf(stderr, "%s", got ? reply : "no answer\n");
        return 1;
    }
    return 0;
}
