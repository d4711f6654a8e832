#include "tests/support/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vbtest {

bool startXvfb(const char* screen, pid_t& pid, int& display) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[1], 3);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // -noreset: by default the server resets whenever its last client leaves, and a client
        // that connects during that reset is turned away; tests that look at the screen with
        // short connections of their own would race the program under test for the display.
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    for (int i = 0; i < 100 && text.find('\n') == std::string::npos; ++i) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            text.append(buf, size_t(n));
        }
    }
    close(fds[0]);
    if (text.find('\n') == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return false;
    }
    display = std::stoi(text);
    return true;
}

}  // namespace vbtest
