// The live-reload server over a real socket: exact headers, methods, paths, Host values, the
// modification time, a file removed while watching, and Ctrl+C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "render_md/cli/page.h"
#include "run.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

// A connected socket to the server on loopback, or -1.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as is and reads until the server closes the connection.
std::string http_exchange(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return "<connect failed>";
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!write(fd, request.data(), request.size());
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return answer;
}

std::string get(int port, const std::string& target, const std::string& host = "") {
    std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    return http_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: keep-alive\r\n\r\n");
}

struct Answer {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Answer parse(const std::string& raw) {
    Answer a;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.body = raw.substr(end + 4);
    std::size_t at = raw.find("\r\n");
    a.status_line = raw.substr(0, at);
    while (at < end) {
        std::size_t next = raw.find("\r\n", at + 2);
        std::string line = raw.substr(at + 2, next - at - 2);
        std::size_t colon = line.find(": ");
        a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = next;
    }
    return a;
}

std::vector<std::string> header_names(const Answer& a) {
    std::vector<std::string> names;
    for (const auto& h : a.headers) names.push_back(h.first);
    return names;
}

class WatchServer : public ::testing::Test {
  protected:
    void SetUp() override {
        md = home.write("watched & seen.md", "# Watched\n\nfirst version\n");
        child = std::make_unique<Child>(
            std::vector<std::string>{RENDER_MD_EXE, "--watch", "--no-open", md.string()},
            test_env(home));
        banner = child->read_stdout_line(20000);
        std::size_t colon = banner.rfind("127.0.0.1:");
        ASSERT_NE(colon, std::string::npos) << banner;
        port = std::stoi(banner.substr(colon + 10));
    }

    TempDir home;
    fs::path md;
    std::unique_ptr<Child> child;
    std::string banner;
    int port = 0;
};

}  // namespace

TEST_F(WatchServer, BannerAndBrowserOpened) {
    EXPECT_EQ(banner, "tarnvale watching " + md.string() +
                          " -> http://127.0.0.1:" + std::to_string(port) + "/  (Ctrl+C to stop)");
    // --no-open has no effect in watch mode: the address goes to the default browser.
    for (int i = 0; i < 100 && !fs::exists(home.path / "opened.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(home.path / "opened.txt"),
              "http://127.0.0.1:" + std::to_string(port) + "/\n");
}

TEST_F(WatchServer, AnswersWithExactHeaders) {
    const std::vector<std::string> names = {"Server", "Date", "Content-Type", "Content-Length",
                                            "Cache-Control"};
    Answer page = parse(get(port, "/"));
    EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK");
    ASSERT_EQ(header_names(page), names);
    EXPECT_EQ(page.headers[2].second, "text/html; charset=utf-8");
    EXPECT_EQ(page.headers[3].second, std::to_string(page.body.size()));
    EXPECT_EQ(page.headers[4].second, "no-store");
    EXPECT_TRUE(page.body == lumarel::cli::build_html(md.string(), true));

    Answer mtime = parse(get(port, "/__mtime"));
    EXPECT_EQ(mtime.status_line, "HTTP/1.0 200 OK");
    ASSERT_EQ(header_names(mtime), names);
    EXPECT_EQ(mtime.headers[2].second, "text/plain");
    EXPECT_EQ(mtime.headers[3].second, std::to_string(mtime.body.size()));
    EXPECT_EQ(mtime.body, lumarel::cli::mtime_text(md.string()));

    // Every other path is the page, the icon request and a query on /__mtime included.
    for (const char* target : {"/__mtime?x=1", "/favicon.ico", "/__mtime/", "/anything/else"})
        EXPECT_TRUE(parse(get(port, target)).body == page.body) << target;
}

TEST_F(WatchServer, MtimeFollowsTheFile) {
    timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, md.c_str(), times, 0), 0);
    EXPECT_EQ(parse(get(port, "/__mtime")).body, "1700000000.25");
    home.write("watched & seen.md", "# Watched\n\nsecond version\n");
    EXPECT_NE(parse(get(port, "/__mtime")).body, "1700000000.25");
    EXPECT_NE(parse(get(port, "/")).body.find("second version"), std::string::npos);
}

TEST_F(WatchServer, OtherMethodsAre501) {
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const char* method : {"POST", "HEAD", "PUT", "DELETE"}) {
        std::string body = std::string(method) == "POST" ? "a=1" : "";
        Answer a = parse(http_exchange(port, std::string(method) + " / HTTP/1.1\r\n" + host +
                                                 "Content-Length: " + std::to_string(body.size()) +
                                                 "\r\n\r\n" + body));
        EXPECT_EQ(a.status_line, "HTTP/1.0 501 Not Implemented") << method;
    }
    // A made-up method's name is shown as text in the error page.
    Answer odd = parse(http_exchange(port, "<B>X / HTTP/1.1\r\n" + host + "\r\n"));
    if (!odd.status_line.empty()) {  // the parser may refuse such a method outright
        EXPECT_EQ(odd.status_line, "HTTP/1.0 501 Not Implemented");
        EXPECT_EQ(odd.body.find("<B>"), std::string::npos) << odd.body;
    }
    Answer custom = parse(http_exchange(port, "BREW / HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_EQ(custom.status_line, "HTTP/1.0 501 Not Implemented");
    EXPECT_NE(custom.body.find("Unsupported method (&#x27;BREW&#x27;)"), std::string::npos)
        << custom.body;
    EXPECT_EQ(parse(get(port, "/__mtime")).status_line, "HTTP/1.0 200 OK");  // still serving
}

TEST_F(WatchServer, AnswersOnlyLoopbackHostNames) {
    std::string p = std::to_string(port);
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "LocalHost:" + p})
        EXPECT_EQ(parse(get(port, "/__mtime", host)).status_line, "HTTP/1.0 200 OK") << host;
    for (const std::string& host :
         std::vector<std::string>{"evil.example:" + p, "127.0.0.1", "localhost:1",
                                  "127.0.0.1:" + p + ".evil", "evil.example"})
        EXPECT_EQ(parse(get(port, "/", host)).status_line, "HTTP/1.0 403 Forbidden") << host;
    Answer no_host = parse(http_exchange(port, "GET /__mtime HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(no_host.status_line, "HTTP/1.0 403 Forbidden");
}

TEST_F(WatchServer, RemovedFileClosesTheConnectionAndServingGoesOn) {
    fs::rename(md, home.path / "away.md");
    EXPECT_TRUE(get(port, "/__mtime").empty());
    EXPECT_TRUE(get(port, "/").empty());
    fs::rename(home.path / "away.md", md);
    EXPECT_EQ(parse(get(port, "/__mtime")).status_line, "HTTP/1.0 200 OK");
    // An unreadable file (a folder in its place) is handled the same way.
    fs::rename(md, home.path / "away.md");
    fs::create_directory(md);
    EXPECT_TRUE(get(port, "/").empty());
    fs::remove(md);
    fs::rename(home.path / "away.md", md);
    EXPECT_EQ(parse(get(port, "/")).status_line, "HTTP/1.0 200 OK");
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_NE(child->err.find("No such file or directory"), std::string::npos) << child->err;
}

TEST_F(WatchServer, CtrlCStops) {
    // A client that connects and sends nothing does not keep Ctrl+C from working.
    int idle = connect_to(port);
    ASSERT_GE(idle, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(), 0);
    close(idle);
    EXPECT_EQ(child->out, banner + "\n\nstopped.\n");
    EXPECT_EQ(child->err, "");
}

// Idle clients (connected, sending nothing or never finishing a request) held the server for
// 10 s each, so a few of them starved the page's reloads. Each connection now has its own short
// deadline for its request, and the others are served meanwhile.
TEST_F(WatchServer, IdleConnectionsNeitherStarveOthersNorStayOpen) {
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_GE(idle.back(), 0);
    }
    // Half of them start a request and never finish it.
    for (std::size_t i = 0; i < idle.size(); i += 2)
        ASSERT_GT(write(idle[i], "GET / HTTP/1.1\r\nHost: 127", 26), 0);
    // Served one after another, forty idle clients would hold these for minutes.
    Answer poll = parse(get(port, "/__mtime"));
    EXPECT_EQ(poll.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(poll.body, lumarel::cli::mtime_text(md.string()));
    EXPECT_EQ(parse(get(port, "/")).status_line, "HTTP/1.0 200 OK");
    // The server drops every one of them: each read ends without an answer.
    for (int fd : idle) {
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        EXPECT_LE(read(fd, buf, sizeof buf), 0);
        close(fd);
    }
    EXPECT_EQ(parse(get(port, "/__mtime")).status_line, "HTTP/1.0 200 OK");
}

TEST(WatchServerOpener, FailureIsReportedAndServingGoesOn) {
    TempDir home, bin;
    fs::path md = home.write("a.md", "text\n");
    bin.write("xdg-open", "#!/bin/sh\nexit 4\n");
    fs::permissions(bin.path / "xdg-open", fs::perms::owner_all);
    auto env = test_env(home);
    env["PATH"] = bin.path.string() + ":/usr/bin:/bin";
    Child child({RENDER_MD_EXE, "--watch", md.string()}, env);
    std::string banner = child.read_stdout_line(20000);
    int port = std::stoi(banner.substr(banner.rfind("127.0.0.1:") + 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the opener has failed by now
    EXPECT_EQ(parse(get(port, "/__mtime")).status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(parse(get(port, "/__mtime")).status_line, "HTTP/1.0 200 OK");
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err, "render_md: xdg-open could not open http://127.0.0.1:" +
                             std::to_string(port) + "/ (status 4)\n");
}
