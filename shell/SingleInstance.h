#pragma once

#include <string>

// One client per user: two clients must never share the databases and the transfer queue.
// The first velbox of a user holds a lock file and listens on a local socket beside it; a
// later start finds the lock taken, asks the running client to bring its window to the front
// (or, started with --quit, to quit) and ends. The lock goes with the process, so a client
// that crashed never blocks the next.
class SingleInstance {
  public:
    enum class Role {
        Primary,    // this process is the client
        Secondary,  // another client runs; it was asked to come to the front
        Unchecked,  // the folder cannot be used: run, but without the guard
    };

    // Uses `folder` (default: the application's configuration folder).
    explicit SingleInstance(std::string folder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // What a later start asks of the running client.
    enum class Request { Reopen, Quit };

    Role start(Request ask = Request::Reopen);
    // The listening socket of a primary (for the event loop to watch), -1 otherwise.
    int listenFd() const { return listenFd_; }
    // Accepts waiting later starts and returns how many asked to come to the front; those that
    // asked to quit are counted into `quits` when given.
    int takeRequests(int* quits = nullptr);

  private:
    std::string folder_;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
};
