// Drives the client against the real CrowdSec Local API of Debian's crowdsec package, started here
// on a free loopback port with its own configuration, database and registered machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "crowdsec/client.hpp"
#include "test_support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It hands the test's own environment to the spawned
// server.
extern char** environ;

using namespace uploader;

namespace {

using namespace std::chrono_literals;

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket, since crowdsec has to bind that port itself.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A successful connect is the sign that the server accepts connections; the connection is closed
// at once without sending a request.
bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Runs a command line and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, ""};
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    // A command ended by a signal has no exit status and gives -1, as does a failed popen.
    // Standard error is not captured unless the command line redirects it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// One crowdsec process with its files in a directory the test owns. The constructor only writes
// the configuration, Start launches the process, and the destructor ends it. The directory is held
// by reference, so it must outlive this object.
class RealLAPI {
public:
    // The port is chosen before the body runs because it is written into listen_uri.
    explicit RealLAPI(const uploader::testing::TempDir& dir) : dir_(dir), port_(freePort()) {
        const std::string d = dir.Path().string();
        for (const char* sub : {"/data", "/hub", "/notifications"}) std::filesystem::create_directories(d + sub);
        // The profile bans for 4h, while the test reports 90 minutes, so the listed duration shows
        // which of the two took effect.
        std::ofstream(d + "/profiles.yaml") << "name: default_ip_remediation\n"
                                                "filters:\n - Alert.Remediation == true && Alert.GetScope() == \"Ip\"\n"
                                                "decisions:\n - type: ban\n   duration: 4h\non_success: break\n";
        std::ofstream(d + "/simulation.yaml") << "simulation: off\n";
        std::ofstream(d + "/acquis.yaml") << "";
        // cscli is later run with this same file, so it works on the same database as the server.
        // All paths but the plugin directory lie inside the test's directory.
        std::ofstream(d + "/config.yaml")
            << "common:\n  daemonize: false\n  log_media: stdout\n  log_level: info\n  working_dir: .\n"
            << "config_paths:\n  config_dir: " << d << "/\n  data_dir: " << d << "/data/\n"
            << "  simulation_path: " << d << "/simulation.yaml\n  hub_dir: " << d << "/hub/\n"
            << "  index_path: " << d << "/hub/.index.json\n  notification_dir: " << d << "/notifications/\n"
            << "  plugin_dir: /usr/lib/crowdsec/plugins/\n"
            << "crowdsec_service:\n  acquisition_path: " << d << "/acquis.yaml\n"
            << "db_config:\n  log_level: info\n  type: sqlite\n  use_wal: true\n  db_path: " << d
            << "/data/crowdsec.db\n"
            << "api:\n  client:\n    insecure_skip_verify: false\n    credentials_path: " << d << "/creds.yaml\n"
            << "  server:\n    log_level: info\n    listen_uri: 127.0.0.1:" << port_ << "\n"
            << "    profiles_path: " << d << "/profiles.yaml\n    trusted_ips:\n      - 127.0.0.1\n"
            << "prometheus:\n  enabled: false\n";
    }
    ~RealLAPI() {
        // pid_ is -1 if the process was not started or has already been reaped, and then there is
        // nothing to end.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // Gives the process up to 100 x 50 ms = 5 s to react to SIGTERM. waitpid returns 0
            // while the process still runs and its pid once it has been reaped.
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
            // If the loop has already reaped the process, this call returns -1 and no SIGKILL is
            // sent to a pid that may belong to another process by now.
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }

    std::string Config() const { return (dir_.Path() / "config.yaml").string(); }
    std::string Log() const { return uploader::testing::ReadText((dir_.Path() / "crowdsec.log").string()); }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Starts "crowdsec -c <config> -no-cs" and waits until the API listens; the error says why not.
    std::string Start() {
        const std::string log = (dir_.Path() / "crowdsec.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to a fresh log file. Standard error is then pointed at descriptor 1, which
        // works only after this step has opened the file there.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string cfg = Config();
        const char* argv[] = {"crowdsec", "-c", cfg.c_str(), "-no-cs", nullptr};
        // posix_spawnp returns the error number itself, which is why rc and not errno is turned
        // into text below.
        const int rc = ::posix_spawnp(&pid_, "crowdsec", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return std::string("crowdsec could not be started: ") + std::strerror(rc);
        }
        // 600 tries with 50 ms between them give the 30 s named in the last message.
        for (int i = 0; i < 600; ++i) {
            if (listening(port_)) return "";
            int status = 0;
            // Notices a server that exits early, for instance over its configuration, without
            // waiting out the 30 s. This call has reaped the process, so pid_ is reset to keep the
            // destructor from signalling it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "crowdsec exited before listening:\n" + Log();
            }
            std::this_thread::sleep_for(50ms);
        }
        // pid_ stays set here, so the destructor still ends the process that did not listen.
        return "crowdsec did not listen on " + URL() + " within 30 s:\n" + Log();
    }

private:
    const uploader::testing::TempDir& dir_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(RealCrowdSecLAPI, AReportedAddressBecomesABanDecision) {
    // Both programs are needed: crowdsec as the server, cscli to register the machine and to list
    // the decisions. Without them the test is skipped, not failed.
    if (run("command -v crowdsec && command -v cscli").first != 0) {
        GTEST_SKIP() << "the crowdsec package is not installed (crowdsec and cscli are not on PATH); "
                        "scripts/install-deps installs it";
    }
    // Declared before lapi, so the server is stopped before the directory object is destroyed.
    uploader::testing::TempDir dir;
    RealLAPI lapi(dir);
    const std::string why = lapi.Start();
    ASSERT_EQ(why, "") << why;

    const std::string creds = (dir.Path() / "creds.yaml").string();
    // Registers the machine while the server is already running. The name and password must match
    // the client's configuration below, or the login is refused.
    const auto added = run("cscli -c " + lapi.Config() + " machines add uploader-test --password 'pw-4711-geheim' -f " +
                           creds + " 2>&1");
    ASSERT_EQ(added.first, 0) << "cscli machines add failed:\n" << added.second;

    crowdsec::Client client;
    crowdsec::Config cfg{.LAPIURL = lapi.URL(), .MachineID = "uploader-test", .Password = "pw-4711-geheim",
                         .Scenario = "uploader/abuse", .BanDuration = 90min};
    auto r = client.ReportBan(std::chrono::steady_clock::now() + 15s, "203.0.113.77",
                              "uploader: 5 x bad_password in 10 Minuten", cfg);
    ASSERT_TRUE(r) << r.error().text() << "\n" << lapi.Log();
    // A second report within the token's lifetime needs no new login and is accepted as well.
    r = client.ReportBan(std::chrono::steady_clock::now() + 15s, "198.51.100.77", "zweite Meldung", cfg);
    ASSERT_TRUE(r) << r.error().text();

    // Error output is thrown away here because the result is parsed as JSON and a stray warning
    // would spoil it.
    const auto listed = run("cscli -c " + lapi.Config() + " decisions list -o json 2>/dev/null");
    ASSERT_EQ(listed.first, 0) << listed.second;
    auto alerts = core::ParseJSON(listed.second);
    ASSERT_TRUE(alerts) << listed.second;
    // Decisions are collected by address, so the checks below do not depend on the order in which
    // cscli lists the alerts.
    std::map<std::string, core::Json> byValue;
    for (const auto& alert : *alerts) {
        for (const auto& d : alert["decisions"]) byValue[d["value"].get<std::string>()] = d;
        // These checks run only if the alert is listed; the ASSERT on byValue after the loop makes
        // sure that a missing one fails the test.
        if (alert["source"]["value"] == "203.0.113.77") {
            EXPECT_EQ(alert["scenario"], "uploader/abuse");
            EXPECT_EQ(alert["message"], "uploader: 5 x bad_password in 10 Minuten");
            EXPECT_EQ(alert["machine_id"], "uploader-test");
        }
    }
    ASSERT_TRUE(byValue.contains("203.0.113.77")) << listed.second;
    EXPECT_EQ(byValue["203.0.113.77"]["type"], "ban");
    EXPECT_EQ(byValue["203.0.113.77"]["scope"], "Ip");
    EXPECT_EQ(byValue["203.0.113.77"]["origin"], "cscli");
    // cscli shows the time left, not the length asked for. Of 90 minutes a little has passed by
    // now, so 1h29m and some seconds are expected; this holds as long as less than a minute lies
    // between report and listing.
    EXPECT_TRUE(byValue["203.0.113.77"]["duration"].get<std::string>().starts_with("1h29m"))
        << byValue["203.0.113.77"]["duration"];
    EXPECT_TRUE(byValue.contains("198.51.100.77"));
    // The server's log must not contain the password in plain text.
    EXPECT_EQ(lapi.Log().find("pw-4711-geheim"), std::string::npos);

    // A wrong password is refused by the real API with the documented error.
    crowdsec::Client other;
    // Sent through a new client because the first one still holds a token for this URL and machine
    // ID. The password is not part of the cache key, so the first client would not log in again
    // and the wrong password would go unnoticed.
    cfg.Password = "falsch";
    r = other.ReportBan(std::chrono::steady_clock::now() + 15s, "203.0.113.78", "x", cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "crowdsec: anmeldung abgelehnt (status 401)");
}
