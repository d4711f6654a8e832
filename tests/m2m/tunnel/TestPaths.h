#pragma once

#include <uv.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ConnTunnelPath.h"
#include "TCPClient.h"
#include "Timer.h"

// Test paths for tunnel establishment: each one hands over its end of a real TCP connection on
// 127.0.0.1 that the test made beforehand, so two establishment objects on two loops race and
// exchange keys over real sockets without any server.

// A connected pair of TCP sockets over 127.0.0.1 (blocking file descriptors; -1 after release).
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair();  // listens on 127.0.0.1:0, connects, accepts
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int releaseA();
    int releaseB();
};

// Wraps a connected socket into a kit stream on loop (reading not started).
std::unique_ptr<CTCPClient> wrapSocket(uv_loop_t* loop, int fd);

// What one test path does once started.
struct TestPathPlan {
    enum Mode {
        kHandOver,  // hands its stream over after delayMs
        kRelay,     // marks itself connected after delayMs; the stream is collected at the deadline
        kIdle,      // never produces anything
    };
    Mode mode = kHandOver;
    int fd = -1;  // the socket it hands over (owned by the path once made)
    uint64_t delayMs = 0;
    // Sets callbacks on the stream that point into the path before handing it over, so a test
    // can show that none of them is used once the path is gone.
    bool hostileCallbacks = false;
};

// Shared record of what the paths of one side did (read from the test thread).
struct TestPathLog {
    std::mutex mutex;
    std::vector<int> started;    // type bits, in start order
    std::vector<int> destroyed;  // type bits, in destruction order
    std::map<int, bool> handOverResult;
    std::atomic<int> hostileCalls{0};  // callbacks that reached a path through its old stream
    std::vector<int> startedCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
    std::vector<int> destroyedCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return destroyed;
    }
};

class TestPath : public ConnTunnelPath {
  public:
    TestPath(uv_loop_t* loop, ConnTunnelBase* owner, int type, TestPathPlan plan,
             std::shared_ptr<TestPathLog> log);
    ~TestPath() override;

    void XListen(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    void XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) override;
    bool isConnected() const override { return relayStream_ != nullptr; }
    std::unique_ptr<BaseReliableClient> getReliableClient() override;

  private:
    void start(HandOver handOver);
    void produce();

    uv_loop_t* loop_;
    ConnTunnelBase* owner_;
    int type_;
    TestPathPlan plan_;
    std::shared_ptr<TestPathLog> log_;
    HandOver handOver_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<BaseReliableClient> relayStream_;
    int marker_ = 0x7E57;  // read by the hostile callbacks: a use after free shows under ASan
};

// A path factory from a plan per type bit; types without a plan get no path object.
ConnTunnelPathFactory makeTestPathFactory(std::map<int, TestPathPlan> plans,
                                          std::shared_ptr<TestPathLog> log);
