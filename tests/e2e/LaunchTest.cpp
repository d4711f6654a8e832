#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/ui/testing/UiTesting.h"
#include "tests/support/Xvfb.h"

namespace fs = std::filesystem;

namespace {

struct Proc {
    pid_t pid;
    pid_t pgrp;
    std::string comm;
};

std::vector<Proc> processes() {
    std::vector<Proc> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) {
            continue;
        }
        // pid (comm) state ppid pgrp ...
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid, pgrp;
        rest >> state >> ppid >> pgrp;
        if (state == 'Z') {
            continue;
        }
        out.push_back({pid_t(std::stol(name)), pgrp, line.substr(open + 1, close - open - 1)});
    }
    return out;
}

std::vector<Proc> group(pid_t pgrp) {
    std::vector<Proc> out;
    for (const auto& p : processes()) {
        if (p.pgrp == pgrp) {
            out.push_back(p);
        }
    }
    return out;
}

// The whole screen of an X display, read with plain xcb (a 24-bit Xvfb screen).
QImage grabScreen(const std::string& display) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) {
            xcb_disconnect(c);
        }
        return {};
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    QImage out;
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                screen->width_in_pixels, screen->height_in_pixels, ~0u);
    if (xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, nullptr)) {
        const int w = screen->width_in_pixels, h = screen->height_in_pixels;
        const int len = xcb_get_image_data_length(reply);
        if (reply->depth == 24 && len >= w * h * 4) {
            out = QImage(xcb_get_image_data(reply), w, h, w * 4, QImage::Format_RGB32).copy();
        }
        free(reply);
    }
    xcb_disconnect(c);
    return out;
}

// Counts the pixels a window covers: Xvfb's bare screen is black.
int windowPixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); y += 2) {
        for (int x = 0; x < img.width(); x += 2) {
            if ((img.pixel(x, y) & 0xFFFFFF) != 0) {
                ++n;
            }
        }
    }
    return n * 4;
}

// The display scripts/launch says it started for velbox ("... under Xvfb on :N"), or "".
std::string displayFromLog(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    const std::string mark = "running velbox under Xvfb on ";
    while (std::getline(in, line)) {
        if (auto at = line.find(mark); at != std::string::npos) {
            return line.substr(at + mark.size());
        }
    }
    return {};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of `name` in process pid's environment, or "".
std::string environValue(pid_t pid, const std::string& name) {
    const std::string all = readFile("/proc/" + std::to_string(pid) + "/environ");
    const std::string key = name + "=";
    size_t at = 0;
    while (at < all.size()) {
        const size_t end = std::min(all.find('\0', at), all.size());
        if (all.compare(at, key.size(), key) == 0) {
            return all.substr(at + key.size(), end - at - key.size());
        }
        at = end + 1;
    }
    return {};
}

// Runs scripts/launch (with `display`, or with none so that it makes its own), waits until a
// window shows on the screen, keeps a picture of it, ends velbox as a user would, and checks
// that launch ended with it and left nothing running.
void launchAndLook(const std::string& display, const std::string& name) {
    const std::string home = std::string(std::getenv("HOME")) + "/" + name;
    fs::create_directories(home);
    const std::string log = home + "/launch.log";

    pid_t launch = fork();
    if (launch == 0) {
        setpgid(0, 0);
        if (display.empty()) {
            unsetenv("DISPLAY");
        } else {
            setenv("DISPLAY", display.c_str(), 1);
        }
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
        setenv("VB_BUILD_DIR", VB_BUILD_DIR, 1);
        // The X keyboard library reads past its strings in a way the strict string checks
        // of the sanitizer report; leaks are the unit tests' business, not this run's.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("VB_DEMO_ROOT", (home + "/demo-box").c_str(), 1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(VB_SOURCE_DIR "/scripts/launch", "launch", static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(launch, launch);

    // Look at the screen as a user would until the window shows (bounded).
    QImage screen;
    bool mapped = false;
    std::string shown = display;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (int i = 0; i < 600 && !mapped && std::chrono::steady_clock::now() < deadline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (shown.empty()) {
            shown = displayFromLog(log);
            continue;
        }
        screen = grabScreen(shown);
        mapped = windowPixels(screen) >= 300 * 200;  // the login window, at least
        int status;
        if (waitpid(launch, &status, WNOHANG) == launch) {
            launch = 0;
            break;
        }
    }
    const std::string artifacts = plat::ui::testing::artifactsDir();
    fs::create_directories(artifacts);
    screen.save(QString::fromStdString(artifacts + "/e2e_" + name + "_screen.png"));
    if (display.empty()) {
        EXPECT_FALSE(shown.empty()) << "launch did not say it runs velbox under Xvfb; see " << log;
    }
    EXPECT_TRUE(mapped) << "no window on the screen; see " << log;
    ASSERT_NE(launch, 0) << "scripts/launch ended early; see " << log;

    std::set<std::string> running;
    for (const auto& p : group(launch)) {
        running.insert(p.comm);
    }
    EXPECT_TRUE(running.count("boxsim")) << "the simulated box runs beside velbox";
    // The box's NETC device logged in at the simulated cloud's masters, and the client was
    // handed the same masters.
    const std::string launchLog = readFile(log);
    EXPECT_NE(launchLog.find("launch: NETC device 0000000000BP2PUID000 logged in"),
              std::string::npos)
        << "see " << log;
    for (const auto& p : group(launch)) {
        if (p.comm == "velbox") {
            const std::string masters = environValue(p.pid, "VB_NETC_MASTERS");
            EXPECT_FALSE(masters.empty()) << "velbox has no VB_NETC_MASTERS";
            EXPECT_NE(launchLog.find("launch: cloudsim: netc " +
                                     masters.substr(0, masters.find(',')) + " udp+tcp"),
                      std::string::npos)
                << masters;
        }
    }
    // The box's M2M host reaches the first box's services for the ports 80 and 20443 it is
    // asked for (the box it runs in serves on other ports).
    auto portOf = [&](const std::string& scheme) {
        // "launch: boxsim: http  http://127.0.0.1:PORT/"
        const size_t line = launchLog.find("launch: boxsim: " + scheme + " ");
        const std::string url = scheme + "://127.0.0.1:";
        const size_t at = line == std::string::npos ? line : launchLog.find(url, line);
        if (at == std::string::npos)
            return std::string("?");
        const size_t from = at + url.size();
        return launchLog.substr(from, launchLog.find('/', from) - from);
    };
    int m2mHosts = 0;
    for (const auto& p : group(launch)) {
        std::string cmdline = readFile("/proc/" + std::to_string(p.pid) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (p.comm == "boxsim" && cmdline.find("--m2m-host") != std::string::npos) {
            ++m2mHosts;
            EXPECT_NE(cmdline.find("--m2m-port-map 80=" + portOf("http") + " "), std::string::npos)
                << cmdline;
            EXPECT_NE(cmdline.find("--m2m-port-map 20443=" + portOf("https") + " "),
                      std::string::npos)
                << cmdline;
        }
    }
    EXPECT_EQ(m2mHosts, 1) << "see " << log;
    // The user closes the client: it ends, and so does everything launch started.
    for (const auto& p : group(launch)) {
        if (p.comm == "velbox") {
            kill(p.pid, SIGTERM);
        }
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = waitpid(launch, &status, WNOHANG) == launch;
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(ended) << "launch did not end with velbox";
    if (!ended) {
        kill(-launch, SIGKILL);
        waitpid(launch, &status, 0);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<Proc> left;
    for (int i = 0; i < 50; ++i) {
        left = group(launch);
        if (left.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const auto& p : left) {
        ADD_FAILURE() << "left running: " << p.comm << " (" << p.pid << ")";
        kill(p.pid, SIGKILL);
    }
}

}  // namespace

// The test looks at the screen with short connections of its own while velbox connects: the
// private server must take every client however the others come and go.
TEST(LaunchEndToEnd, ThePrivateXvfbTurnsAwayNoClientWhileOthersComeAndGo) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    pid_t xvfb = 0;
    int display = -1;
    ASSERT_TRUE(vbtest::startXvfb("640x480x24", xvfb, display));
    const std::string name = ":" + std::to_string(display);
    // Clients in processes of their own: libXau, which xcb_connect uses, is not thread-safe.
    std::vector<pid_t> clients;
    for (int t = 0; t < 4; ++t) {
        const pid_t child = fork();
        if (child == 0) {
            int refused = 0;
            for (int i = 0; i < 100; ++i) {
                xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
                refused += xcb_connection_has_error(c) != 0;
                xcb_disconnect(c);
            }
            _exit(refused);
        }
        ASSERT_GT(child, 0);
        clients.push_back(child);
    }
    int refused = 0;
    for (pid_t child : clients) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        refused += WEXITSTATUS(status);
    }
    EXPECT_EQ(refused, 0) << "of 400 connections";
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
}

TEST(LaunchEndToEnd, OnADisplayTheLoginWindowIsMappedAndNothingOutlivesVelbox) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    pid_t xvfb = 0;
    int display = -1;
    ASSERT_TRUE(vbtest::startXvfb("1280x800x24", xvfb, display));
    launchAndLook(":" + std::to_string(display), "launch");
    kill(xvfb, SIGTERM);
    int status;
    waitpid(xvfb, &status, 0);
}

TEST(LaunchEndToEnd, WithoutADisplayLaunchRunsVelboxUnderItsOwnXvfb) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    launchAndLook("", "launch_headless");
}
