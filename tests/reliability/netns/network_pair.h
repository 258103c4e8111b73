#pragma once

// Two network namespaces of the test's own, "box" and "client", joined by one veth pair: the box
// end kb0 has 10.77.0.1/24, the client end kc0 10.77.0.2/24. Nothing else is in either namespace
// (not even a route out), so whatever runs inside can only reach the other end. Both namespaces
// are deleted when the object goes; namespaces that a killed test left behind are deleted by the
// next one (their names carry the creating process's id) and by scripts/netns-cleanup.sh.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestro::testing {

inline constexpr const char* kNamespacePrefix = "kestro-rel-";

// Runs a shell command line; true when it exits with 0. Its output is discarded unless `output`
// is given.
inline bool runCommand(const std::string& command, std::string* output = nullptr) {
    std::string line = command + (output ? " 2>&1" : " >/dev/null 2>&1");
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output) output->append(buffer, n);
    }
    int status = ::pclose(pipe);
    return status == 0;
}

// Deletes namespaces with our prefix whose creating process is gone.
inline void deleteStaleNamespaces() {
    std::string list;
    runCommand("ip netns list", &list);
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kNamespacePrefix, 0) != 0) continue;
        long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kNamespacePrefix), nullptr, 10);
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        runCommand("ip netns del " + name);
    }
}

class NetworkPair {
public:
    static constexpr const char* kBoxAddress = "10.77.0.1";
    static constexpr const char* kClientAddress = "10.77.0.2";

    NetworkPair() {
        deleteStaleNamespaces();
        static int counter = 0;
        std::string base = kNamespacePrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        box_ = base + "-box";
        client_ = base + "-client";
        ok_ = runCommand("ip netns add " + box_) && runCommand("ip netns add " + client_) &&
              runCommand("ip link add kb0 netns " + box_ + " type veth peer name kc0 netns " + client_) &&
              inBox("ip addr add " + std::string(kBoxAddress) + "/24 dev kb0") &&
              inClient("ip addr add " + std::string(kClientAddress) + "/24 dev kc0") && inBox("ip link set lo up") &&
              inClient("ip link set lo up") && inBox("ip link set kb0 up") && inClient("ip link set kc0 up") &&
              // Segmentation offloads would hand the qdisc and the packet filter 64 KiB super-packets,
              // so a "5 % loss" rule would drop whole bursts and tbf would see the wrong sizes.
              inBox("ethtool -K kb0 tso off gso off gro off") && inClient("ethtool -K kc0 tso off gso off gro off");
    }
    ~NetworkPair() {
        if (!box_.empty()) runCommand("ip netns del " + box_);
        if (!client_.empty()) runCommand("ip netns del " + client_);
    }
    NetworkPair(const NetworkPair&) = delete;
    NetworkPair& operator=(const NetworkPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& box() const { return box_; }
    const std::string& client() const { return client_; }

    bool inBox(const std::string& command, std::string* output = nullptr) const {
        return runCommand("ip netns exec " + box_ + " " + command, output);
    }
    bool inClient(const std::string& command, std::string* output = nullptr) const {
        return runCommand("ip netns exec " + client_ + " " + command, output);
    }

    // Bandwidth on both ends of the link.
    bool limitRate(const std::string& rate) const {
        std::string tbf = " root tbf rate " + rate + " burst 32kb latency 200ms";
        return inBox("tc qdisc replace dev kb0" + tbf) && inClient("tc qdisc replace dev kc0" + tbf);
    }
    // Drops this share of the packets the box receives and of those it sends.
    bool loseAtRandom(double probability) const {
        std::string rule = " -m statistic --mode random --probability " + std::to_string(probability) + " -j DROP";
        return inBox("iptables -A INPUT -i kb0" + rule) && inBox("iptables -A OUTPUT -o kb0" + rule);
    }
    // Packets dropped so far by the box's DROP rules.
    long droppedPackets() const {
        std::string listing;
        inBox("iptables -L -v -n -x", &listing);
        long dropped = 0;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            long packets = 0;
            std::string bytes, target;
            if (fields >> packets >> bytes >> target && target == "DROP") dropped += packets;
        }
        return dropped;
    }
    // The box vanishes: every packet to or from it is dropped silently, as when it loses power.
    bool vanishBox() const { return inBox("iptables -I INPUT -j DROP") && inBox("iptables -I OUTPUT -j DROP"); }
    bool setBoxLink(bool up) const { return inBox(std::string("ip link set kb0 ") + (up ? "up" : "down")); }

    // "ip netns exec NAME" before a program's arguments.
    std::vector<std::string> execIn(const std::string& name, std::vector<std::string> argv) const {
        std::vector<std::string> full{"ip", "netns", "exec", name};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

private:
    std::string box_;
    std::string client_;
    bool ok_ = false;
};

}  // namespace kestro::testing
