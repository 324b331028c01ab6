/*
 * Exercises the messages sent to systemd and the watchdog loop that decides when a heartbeat may
 * go out. FakeManager binds a real Unix datagram socket, a Notifier is given the same address, and
 * the tests read back what arrived. The socket must be bound before the first message is sent.
 * WatchdogInterval and firstFailing are tested on their own with an injected environment and
 * probes; the last test joins notifier, probes, logger and a running thread.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "health/notifier.hpp"
#include "health/watchdog.hpp"
#include "test_support/capture.hpp"

using namespace std::chrono_literals;
using uploader::health::Notifier;

namespace {

// A datagram socket standing in for the service manager.
class FakeManager {
public:
    // Binds to a file path or, with a leading @, to a name in Linux's abstract namespace. The
    // address must not be empty, as its first character selects the kind.
    explicit FakeManager(const std::string& addr) : addr_(addr) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, addr.data(), addr.size());
        // Abstract names begin with a NUL byte, for which @ is the written form.
        if (addr[0] == '@') sa.sun_path[0] = '\0';
        // The length covers just the address: in the abstract namespace trailing NUL bytes would
        // count as part of the name, and the sender would then miss this socket.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
        // A socket file left over from an earlier run would make bind fail.
        if (addr[0] != '@') ::unlink(addr.c_str());
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
        // Receive gives up after two seconds, so a missing message fails the test instead of
        // hanging it.
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeManager() {
        ::close(fd_);
        // Closing the descriptor does not remove a socket file; abstract names disappear by
        // themselves.
        if (addr_[0] != '@') ::unlink(addr_.c_str());
    }
    std::string Receive() {
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
    }

private:
    std::string addr_;
    int fd_;
};

// The process id keeps test runs in parallel apart.
std::string tempSocketPath() {
    return (std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()) + ".sock")).string();
}

}  // namespace

TEST(Notifier, SendsEachMessageAsOneDatagram) {
    for (const std::string& addr : {tempSocketPath(), "@uploader-test-" + std::to_string(::getpid())}) {
        FakeManager manager(addr);
        const Notifier n(addr);
        // The kernel queues the datagrams in order, so one thread can send all four before reading
        // the first.
        ASSERT_TRUE(n.Ready());
        ASSERT_TRUE(n.Status("ready - 0.11.0 (Build 81)"));
        ASSERT_TRUE(n.Alive());
        ASSERT_TRUE(n.Stopping());
        EXPECT_EQ(manager.Receive(), "READY=1");
        EXPECT_EQ(manager.Receive(), "STATUS=ready - 0.11.0 (Build 81)");
        EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
        EXPECT_EQ(manager.Receive(), "STOPPING=1");
    }
}

TEST(Notifier, EmptyAddressSendsNothingAndReportsNoFailure) {
    const Notifier n("");
    // An empty address turns the notifier off, and sending then counts as success, so callers need
    // no special case outside systemd.
    EXPECT_FALSE(n.Enabled());
    EXPECT_TRUE(n.Ready());
}

TEST(Notifier, UnreachableSocketIsAConnectionError) {
    const Notifier n("/nonexistent/dir/notify.sock");
    const auto r = n.Ready();
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; the system's own error text follows it and is not
    // compared.
    EXPECT_EQ(r.error().text().rfind("health: verbindung zu systemd: ", 0), 0u) << r.error().text();
}

TEST(WatchdogInterval, ReadsTheEnvironmentAsSystemdSetsIt) {
    const std::string self = std::to_string(::getpid());
    // An unset interval, or a pid naming another process, means there is no watchdog for us and
    // gives ErrNoWatchdog. An empty pid or our own accepts the value. Non-numeric, zero and
    // negative intervals are errors of their own that quote the input.
    const struct {
        std::string usec, pid;
        bool noWatchdog;
        std::string error;
        long long micros;
    } cases[] = {
        {"", "", true, "", 0},
        {"30000000", "", false, "", 30000000},
        {"30000000", self, false, "", 30000000},
        {"30000000", "1", true, "", 0},
        {"abc", "", false, "health: WATCHDOG_USEC unbrauchbar: \"abc\"", 0},
        {"0", "", false, "health: WATCHDOG_USEC unbrauchbar: \"0\"", 0},
        {"-5", "", false, "health: WATCHDOG_USEC unbrauchbar: \"-5\"", 0},
    };
    for (const auto& c : cases) {
        // The environment is passed in as a function, so the cases need not change the process's
        // variables.
        const auto r = uploader::health::WatchdogInterval([&](const char* name) {
            return std::string(name) == "WATCHDOG_USEC" ? c.usec : c.pid;
        });
        if (c.micros > 0) {
            ASSERT_TRUE(r) << c.usec;
            EXPECT_EQ(r->count(), c.micros);
        } else {
            ASSERT_FALSE(r) << c.usec;
            EXPECT_EQ(uploader::is(r.error(), uploader::health::ErrNoWatchdog), c.noWatchdog) << c.usec;
            if (!c.noWatchdog) {
                EXPECT_EQ(r.error().text(), c.error);
            }
        }
    }
}

TEST(Watchdog, FirstFailingStopsAtTheFailingProbe) {
    int later = 0;
    uploader::health::Probes probes{
        {"a", [](auto) -> uploader::Status { return {}; }},
        {"b", [](auto) -> uploader::Status { return uploader::fail("kaputt"); }},
        {"c", [&](auto) -> uploader::Status { ++later; return {}; }},
    };
    const auto failed = uploader::health::firstFailing(100ms, probes);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->first, "b");
    EXPECT_EQ(failed->second.text(), "kaputt");
    // The counter proves that c was not run after b had failed.
    EXPECT_EQ(later, 0);
    probes.erase("b");
    EXPECT_FALSE(uploader::health::firstFailing(100ms, probes));
}

TEST(Watchdog, WithholdsHeartbeatWhileAProbeFailsAndKeepsTheStatus) {
    const std::string addr = "@uploader-wd-" + std::to_string(::getpid());
    FakeManager manager(addr);
    const Notifier notifier(addr);
    uploader::testing::Capture out;
    const uploader::logging::Logger logger(uploader::logging::Level::Info, out.Fd());
    std::atomic<int> cycle{0};
    uploader::health::Probes probes{{"database", [&](auto) -> uploader::Status {
                                         // The first round fails and later ones succeed. The
                                         // counter is atomic since probes run off the test's
                                         // thread.
                                         return cycle++ == 0 ? uploader::fail("datenbank antwortet nicht: weg")
                                                             : uploader::Status{};
                                     }}};
    std::stop_source stop;
    std::jthread wd([&] { uploader::health::RunWatchdog(stop.get_token(), notifier, 1s, logger, probes); });
    // Receiving the status first shows that no heartbeat preceded it; the heartbeat arrives only
    // with the next, successful round.
    EXPECT_EQ(manager.Receive(), "STATUS=degraded: database - datenbank antwortet nicht: weg");
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    // The loop listens to this stop source, not to the thread's own, so the request must precede
    // the join. An ASSERT returning early above would leave the thread's destructor waiting
    // forever.
    stop.request_stop();
    wd.join();
    const std::string log = out.Text();
    EXPECT_NE(log.find("msg=\"watchdog active\" interval=1s systemd_limit=1s"), std::string::npos) << log;
    EXPECT_NE(log.find("level=ERROR msg=\"health probe failed - withholding heartbeat from systemd\" check=database"),
              std::string::npos) << log;
}
