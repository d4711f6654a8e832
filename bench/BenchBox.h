#pragma once
// A boxsim program started for a benchmark, with the HTTP and HTTPS ports it prints; stopped
// (SIGTERM, then awaited) when the object goes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vbbench {

struct BenchBox {
    pid_t pid = 0;
    int http = 0;
    int https = 0;

    BenchBox() = default;
    BenchBox(const BenchBox&) = delete;
    BenchBox& operator=(const BenchBox&) = delete;

    // Starts `exe --root root extra...` and reads its standard output until both ports are named.
    bool start(const std::string& exe, const std::filesystem::path& root,
               const std::vector<std::string>& extra = {}) {
        int out[2];
        if (pipe(out) != 0) {
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {exe, "--root", root.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            pid = 0;
            close(out[0]);
            return false;
        }
        FILE* f = fdopen(out[0], "r");
        char line[512];
        while ((!http || !https) && fgets(line, sizeof line, f)) {
            if (const char* p = std::strstr(line, "http://127.0.0.1:")) {
                http = std::atoi(p + 17);
            }
            if (const char* p = std::strstr(line, "https://127.0.0.1:")) {
                https = std::atoi(p + 18);
            }
        }
        fclose(f);
        return http && https;
    }

    ~BenchBox() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace vbbench
