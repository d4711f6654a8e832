// cloudsim: the simulated cloud as a program.
//   cloudsim [--host ADDR] --role NAME [--role NAME ...] [--NAME-KEY VALUE ...]
// Starts each named role on ADDR (127.0.0.1 by default) until interrupted (SIGINT or SIGTERM).
// --help lists the roles and their options.

#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/cloudsim/CloudRoles.h"

namespace {

// Turns the command line into a list of wanted roles and one option map for each role name, starts
// the roles in the order given, then sleeps until a signal comes and destroys them. Options are
// gathered by role name before anything starts, so they may stand before or after their --role.
// The exit status is 2 for a bad command line or an unknown role, 1 when a role fails to start,
// and 0 after --help or a stop signal.
void usage() {
    std::fprintf(stderr,
                 "usage: cloudsim [--host ADDR] --role NAME [--role NAME ...] "
                 "[--NAME-KEY VALUE ...]\nroles:\n");
    for (const auto& r : cloudsim::roles()) {
        std::fprintf(stderr, "  %s\n%s\n", r.name.c_str(), r.usage.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::vector<std::string> wanted;
    std::map<std::string, std::map<std::string, std::string>> perRole;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        }
        if (a == "--host" && i + 1 < argc) {
            host = argv[++i];
            continue;
        }
        if (a == "--role" && i + 1 < argc) {
            wanted.push_back(argv[++i]);
            continue;
        }
        // --<role>-<key> [value]
        bool matched = false;
        for (const auto& r : cloudsim::roles()) {
            const std::string prefix = "--" + r.name + "-";
            if (a.rfind(prefix, 0) == 0 && a.size() > prefix.size()) {
                // "--x-port 9000" stores "9000" under "port" for a role x. An option at the end,
                // or followed by another word beginning with "--", is a switch and gets "1".
                std::string value = "1";
                if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
                    value = argv[++i];
                }
                perRole[r.name][a.substr(prefix.size())] = value;
                matched = true;
                break;
            }
        }
        if (!matched) {
            usage();
            return 2;
        }
    }
    if (wanted.empty()) {
        usage();
        return 2;
    }

    // Blocked before the first role starts, because new threads inherit the mask. Otherwise a
    // signal could end the process by its default action and the roles would not be destroyed.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<cloudsim::RunningRole>> running;
    for (const auto& name : wanted) {
        const cloudsim::RoleInfo* role = cloudsim::findRole(name);
        if (!role) {
            std::fprintf(stderr, "cloudsim: no role \"%s\"\n", name.c_str());
            return 2;
        }
        cloudsim::RoleOptions options;
        options.host = host;
        options.values = perRole[name];
        std::string error;
        auto r = role->start(options, &error);
        if (!r) {
            std::fprintf(stderr, "cloudsim: %s: %s\n", name.c_str(), error.c_str());
            return 1;
        }
        for (const auto& line : r->describe()) {
            std::printf("cloudsim: %s\n", line.c_str());
        }
        running.push_back(std::move(r));
    }
    // Stdout is fully buffered when it is a pipe, so a parent process would otherwise not see
    // these lines while the program waits.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::printf("cloudsim: stopping\n");
    // The last role started is the first destroyed.
    while (!running.empty()) {
        running.pop_back();
    }
    return 0;
}
