#include "discovery/device_scanner.h"
#include "discovery/local_address.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

namespace kestro::discovery {
namespace {

// A network namespace of the test's own with one veth pair (kv0, kv1) and nothing else but its
// own loopback. Only addresses are read inside it; nothing is ever sent.
class TestNamespace {
public:
    TestNamespace() {
        std::random_device random;
        name_ = "kestro-if-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 100000);
        ok_ = ip("netns add " + name_) && ip("-n " + name_ + " link add kv0 type veth peer name kv1");
    }
    ~TestNamespace() { ip("netns del " + name_); }

    bool ok() const { return ok_; }

    // Runs `ip -n NAME ARGS`; true when it succeeded.
    bool inside(const std::string& args) const { return ip("-n " + name_ + " " + args); }

    // Runs `read` on a thread that has entered the namespace (a thread's namespace is its own),
    // so the process itself never leaves the machine's namespace.
    template <class T>
    T read(std::function<T()> read) const {
        std::packaged_task<T()> task([this, read] {
            int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open the namespace");
            int entered = ::setns(fd, CLONE_NEWNET);
            ::close(fd);
            if (entered != 0) throw std::runtime_error("cannot enter the namespace");
            return read();
        });
        auto result = task.get_future();
        std::thread(std::move(task)).join();
        return result.get();
    }

private:
    static bool ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }
    std::string name_;
    bool ok_ = false;
};

std::optional<std::string> prefixFor(const TestNamespace& ns, std::optional<std::string> interfaceName) {
    return ns.read<std::optional<std::string>>([interfaceName] {
        ScanOptions options;
        options.interfaceName = interfaceName;
        return DeviceScanner::networkPrefix(options);
    });
}

std::optional<std::string> addressFor(const TestNamespace& ns, std::optional<std::string> interfaceName) {
    return ns.read<std::optional<std::string>>([interfaceName] { return DeviceScanner::localWiFiIP(interfaceName); });
}

TEST(InterfaceNamespace, TakesANamedWiredInterfaceButNeverAnUnnamedOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace; interface choice not checked here";
    TestNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "this machine does not let the test create a namespace with a veth pair";

    std::random_device random;
    const std::string net = "10." + std::to_string(random() % 200 + 20) + "." + std::to_string(random() % 250 + 1);
    ASSERT_TRUE(ns.inside("addr add " + net + ".1/24 dev kv0"));
    ASSERT_TRUE(ns.inside("link set kv0 up"));
    ASSERT_TRUE(ns.inside("link set lo up"));  // an up loopback must still be passed over

    // A veth is wired: without a name it is not scanned, as no wired network is.
    auto listing = ns.read<std::vector<InterfaceAddress>>(listInterfaceAddresses);
    for (const auto& entry : listing) EXPECT_FALSE(entry.wireless) << entry.name;
    EXPECT_EQ(addressFor(ns, std::nullopt), std::nullopt);
    EXPECT_EQ(prefixFor(ns, std::nullopt), std::nullopt);
    EXPECT_EQ(addressFor(ns, "kv0"), net + ".1");
    EXPECT_EQ(prefixFor(ns, "kv0"), net);
    EXPECT_EQ(prefixFor(ns, "kv1"), std::nullopt) << "kv1 has no address";
    EXPECT_EQ(prefixFor(ns, "lo"), std::nullopt);

    // The named interface is taken even when it is not the first usable one.
    ASSERT_TRUE(ns.inside("addr add 10.250.251.7/24 dev kv1"));
    ASSERT_TRUE(ns.inside("link set kv1 up"));
    EXPECT_EQ(prefixFor(ns, "kv1"), "10.250.251");
}

TEST(InterfaceNamespace, DownOrIPv6OnlyInterfaceGivesNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace; interface choice not checked here";
    TestNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "this machine does not let the test create a namespace with a veth pair";

    ASSERT_TRUE(ns.inside("addr add 10.31.32.1/24 dev kv0"));
    // Addresses on a down interface: nothing.
    EXPECT_EQ(addressFor(ns, std::nullopt), std::nullopt);
    EXPECT_EQ(addressFor(ns, "kv0"), std::nullopt);

    // Up, but with only an IPv6 address: nothing either.
    ASSERT_TRUE(ns.inside("addr flush dev kv0"));
    ASSERT_TRUE(ns.inside("link set kv0 up"));
    ASSERT_TRUE(ns.inside("-6 addr add fd00:5:6::1/64 dev kv0 nodad"));
    auto listing = ns.read<std::vector<InterfaceAddress>>(listInterfaceAddresses);
    bool sawIPv6 = std::any_of(listing.begin(), listing.end(),
                               [](const InterfaceAddress& a) { return a.name == "kv0" && !a.ipv4 && !a.address.empty(); });
    EXPECT_TRUE(sawIPv6) << "the IPv6 address should be listed (and then passed over)";
    EXPECT_EQ(addressFor(ns, std::nullopt), std::nullopt);
    EXPECT_EQ(prefixFor(ns, "kv0"), std::nullopt);
}

}  // namespace
}  // namespace kestro::discovery
