// The connection manager on loopback: set-up, ports, connects, receives, sends, closes, limits,
// deferred destroy and start/stop without leaks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/rado_taskmng.h"
#include "netc/Include/tconn_manager.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/Platform/Linux/Common/DatagramBatch.h"
#include "netc/Src/Platform/Linux/Common/tconn_internal.h"
#include "tests/netc/foundation/NetcTestUtil.h"

namespace {

pid_t currentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// What a connection's callbacks saw.
struct Events {
    std::mutex lock;
    int connected = 0;
    std::vector<int32_t> failures;
    std::vector<int32_t> errors;
    std::string received;
    std::string lastAddress;
    uint16_t lastPort = 0;
    pid_t callbackTid = 0;

    static void onConnected(TConnection*, void* user) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> guard(e->lock);
        e->connected++;
        e->callbackTid = currentTid();
    }
    static void onFailed(TConnection*, int32_t kind, void* user) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> guard(e->lock);
        e->failures.push_back(kind);
        e->callbackTid = currentTid();
    }
    static void onError(TConnection*, int32_t code, void* user) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> guard(e->lock);
        e->errors.push_back(code);
    }
    static void onReceive(TConnection*, const char* address, uint16_t port, const uint8_t* data,
                          int32_t length, void* user) {
        auto* e = static_cast<Events*>(user);
        std::lock_guard<std::mutex> guard(e->lock);
        e->received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        e->lastAddress = address;
        e->lastPort = port;
    }

    int connectedCount() {
        std::lock_guard<std::mutex> guard(lock);
        return connected;
    }
    size_t failureCount() {
        std::lock_guard<std::mutex> guard(lock);
        return failures.size();
    }
    size_t errorCount() {
        std::lock_guard<std::mutex> guard(lock);
        return errors.size();
    }
    std::string data() {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }
};

// Numbers a receive callback's delivery; the first waits (at most 10 s) until `release` is set,
// so that what arrives meanwhile is read in the same wake.
int takeDelivery(std::atomic<int>& deliveries, const std::atomic<bool>& release) {
    const int index = deliveries.fetch_add(1);
    for (int i = 0; i < 1000 && index == 0 && !release.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return index;
}

// Up to `count` datagrams from fd, each within 5 s of the one before.
std::vector<std::string> receiveDatagrams(int fd, size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
        std::string d = netctest::receiveDatagram(fd, 5000);
        if (d.empty()) {
            break;
        }
        got.push_back(d);
    }
    return got;
}

// Sends d on c to 127.0.0.1, port peerPort (host order); whether it was taken whole.
bool sendToLoopback(TConnection* c, uint16_t peerPort, const std::string& d) {
    uint32_t length = static_cast<uint32_t>(d.size());
    return LinuxTConnection_sendTo(c, "127.0.0.1", htons(peerPort), d.data(), &length) ==
               TERROR_OK &&
           length == d.size();
}

class ConnManager : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(TConnManager_create(&manager_), TERROR_OK); }
    void TearDown() override {
        for (TConnection* c : owned_) {
            LinuxConnMgr_destroyConnection(manager_, c);
        }
        TObject_decRef(manager_);
    }

    TConnection* make(int32_t type, int32_t role, Events* events = nullptr) {
        TConnection* c = nullptr;
        EXPECT_EQ(LinuxConnMgr_createConnection(manager_, type, role, 0, &c), TERROR_OK);
        if (c != nullptr) {
            owned_.push_back(c);
            if (events != nullptr) {
                LinuxTConnection_setRecvCallback(c, Events::onReceive, events);
                LinuxTConnection_setErrorCallback(c, Events::onError, events);
            }
        }
        return c;
    }

    TERROR setup(TConnection* c, const char* host, uint16_t* port, Events* e) {
        return LinuxTConnection_setup(c, host, port, nullptr, Events::onConnected, e,
                                      Events::onFailed, e);
    }

    // A UDP connection bound to an ephemeral port (*port, network order), connected; null when
    // the set-up failed.
    TConnection* boundUdp(Events& e, uint16_t* port) {
        TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND, &e);
        *port = 0;
        if (c == nullptr || setup(c, nullptr, port, &e) != TERROR_OK ||
            !vbtest::eventually([&] { return e.connectedCount() == 1; })) {
            return nullptr;
        }
        return c;
    }

    // The same with callback records of its own, for a test that looks at neither them nor the
    // port.
    TConnection* boundUdp() {
        uint16_t port = 0;
        return boundUdp(newEvents(), &port);
    }

    // Callback records that outlive the connections (destroyed in TearDown).
    Events& newEvents() { return events_.emplace_back(); }

    // Stops tracking a connection the test destroys itself.
    void disown(TConnection* c) { std::erase(owned_, c); }

    // A TCP client connection to a listener of the test, connected; returns the test's end.
    // receiveBuffer > 0 makes that end's receive buffer small.
    int connectedClient(Events& e, TConnection** out, uint16_t* listenPort = nullptr,
                        int receiveBuffer = 0) {
        uint16_t port = 0;
        int listener = netctest::loopbackSocket(SOCK_STREAM, &port);
        EXPECT_GE(listener, 0);
        if (receiveBuffer > 0) {
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        TConnection* c = make(TCONN_TYPE_TCP, TCONN_ROLE_CLIENT, &e);
        uint16_t target = htons(port);
        EXPECT_EQ(setup(c, "127.0.0.1", &target, &e), TERROR_OK);
        EXPECT_TRUE(vbtest::eventually([&] { return e.connectedCount() == 1; }));
        int peer = accept(listener, nullptr, nullptr);
        close(listener);
        EXPECT_GE(peer, 0);
        *out = c;
        if (listenPort != nullptr) {
            *listenPort = port;
        }
        return peer;
    }

    std::list<Events> events_;  // declared first: destroyed after the connections are
    TConnManager* manager_ = nullptr;
    std::vector<TConnection*> owned_;
};

TEST_F(ConnManager, UdpBindWritesTheEphemeralPortBackAndExchangesDatagrams) {
    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND, &e);
    uint16_t port = 0;
    ASSERT_EQ(setup(c, nullptr, &port, &e), TERROR_OK);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(vbtest::eventually([&] { return e.connectedCount() == 1; }));
    EXPECT_NE(e.callbackTid, currentTid());  // delivered by the manager's thread, not in setup
    EXPECT_EQ(netctest::threadName(e.callbackTid), "netc_conn_hdlr");
    int32_t state = -1;
    LinuxTConnection_getState(c, &state);
    EXPECT_EQ(state, TCONN_STATE_CONNECTED);

    char text[PFM_ADDRSTRLEN];
    uint16_t localPort = 0;
    // No datagram yet: no peer to find the local address towards.
    EXPECT_NE(LinuxTConnection_getLocalAddress(c, text, &localPort), TERROR_OK);

    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);
    sockaddr_in to = netctest::loopback(ntohs(port));  // the port came back in network order
    ASSERT_EQ(sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ASSERT_TRUE(vbtest::eventually([&] { return e.data() == "ping"; }));
    EXPECT_NE(e.lastAddress.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(e.lastPort, htons(peerPort));

    // Answer the sender at the address and port the callback reported.
    uint32_t length = 4;
    ASSERT_EQ(LinuxTConnection_sendTo(c, e.lastAddress.c_str(), e.lastPort, "pong", &length),
              TERROR_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(netctest::receiveDatagram(peer, 5000), "pong");
    // An IPv4 text reaches the dual-stack socket's peer as well.
    length = 5;
    ASSERT_EQ(LinuxTConnection_sendTo(c, "127.0.0.1", htons(peerPort), "pong2", &length),
              TERROR_OK);
    EXPECT_EQ(netctest::receiveDatagram(peer, 5000), "pong2");

    ASSERT_EQ(LinuxTConnection_getLocalAddress(c, text, &localPort), TERROR_OK);
    EXPECT_NE(std::string(text).find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(localPort, port);
    close(peer);
}

TEST_F(ConnManager, SetupRefusalsAndOptionBounds) {
    const int fds = netctest::fdCount();
    Events& e = newEvents();
    TConnection* tcp = make(TCONN_TYPE_TCP, TCONN_ROLE_CLIENT, &e);
    uint16_t zero = 0;
    EXPECT_EQ(setup(tcp, "127.0.0.1", &zero, &e), TERROR_INVALID_ARGUMENT);
    EXPECT_EQ(netctest::fdCount(), fds);  // no socket made
    uint32_t len = 1;
    EXPECT_EQ(LinuxTConnection_send(tcp, "x", &len), TERROR_INVALID_ARGUMENT);  // not connected
    EXPECT_EQ(LinuxTConnection_setup(nullptr, nullptr, &zero, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              TERROR_INVALID_ARGUMENT);
    TConnection* bad = nullptr;
    EXPECT_EQ(LinuxConnMgr_createConnection(manager_, 5, 0, 0, &bad), TERROR_BAD_CONNECTION_TYPE);

    struct Case {
        int32_t selector;
        uint32_t value;
        TERROR rc;
        int32_t after;
    } cases[] = {
        {TCONN_OPTION_RECEIVE_SIZE, 1416, TERROR_OK, 1416},
        {TCONN_OPTION_RECEIVE_SIZE, 1541, TERROR_INVALID_ARGUMENT, 1416},
        {TCONN_OPTION_RECEIVE_SIZE, 0, TERROR_INVALID_ARGUMENT, 1416},
        {TCONN_OPTION_RECEIVE_SIZE, 1540, TERROR_OK, 1540},
        {1, 16, TERROR_INVALID_ARGUMENT, 1540},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinuxTConnection_setOption(tcp, c.selector, &c.value), c.rc) << c.value;
        int32_t size = 0;
        EXPECT_EQ(LinuxTConnection_getOption(tcp, TCONN_OPTION_RECEIVE_SIZE, &size), TERROR_OK);
        EXPECT_EQ(size, c.after);
    }
    int32_t v = 0;
    EXPECT_EQ(LinuxTConnection_getOption(tcp, 3, &v), TERROR_INVALID_ARGUMENT);

    int64_t seconds = 0;
    int32_t micros = 0;
    for (auto [ms, s, us] : {std::tuple{2500u, 2, 500000}, {999u, 0, 999000}, {1000u, 1, 0}}) {
        LinuxConnMgr_setWaitTime(manager_, ms);
        LinuxConnMgr_getWaitTime(manager_, &seconds, &micros);
        EXPECT_EQ(seconds, s);
        EXPECT_EQ(micros, us);
    }
    LinuxConnMgr_setWaitTime(manager_, 50);

    EXPECT_EQ(TConnection_ops(tcp)->setOption, LinuxTConnection_setOption);
    EXPECT_EQ(TConnManager_ops(manager_)->destroyConnection, LinuxConnMgr_destroyConnection);
}

TEST_F(ConnManager, TcpConnectExchangesBytesAndReportsThePeerClosing) {
    Events& e = newEvents();
    TConnection* c = nullptr;
    uint16_t listenPort = 0;
    int peer = connectedClient(e, &c, &listenPort);
    ASSERT_GE(peer, 0);

    char text[PFM_ADDRSTRLEN];
    uint16_t localPort = 0;
    ASSERT_EQ(LinuxTConnection_getLocalAddress(c, text, &localPort), TERROR_OK);
    EXPECT_STREQ(text, "127.0.0.1");
    sockaddr_in seen{};
    socklen_t seenLength = sizeof seen;
    getpeername(peer, reinterpret_cast<sockaddr*>(&seen), &seenLength);
    EXPECT_EQ(localPort, seen.sin_port);

    uint32_t length = 5;
    ASSERT_EQ(LinuxTConnection_send(c, "hello", &length), TERROR_OK);
    EXPECT_EQ(length, 5u);
    char buf[16] = {};
    ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(send(peer, "world", 5, 0), 5);
    ASSERT_TRUE(vbtest::eventually([&] { return e.data() == "world"; }));
    EXPECT_EQ(e.lastPort, htons(listenPort));

    close(peer);
    ASSERT_TRUE(vbtest::eventually([&] { return e.errorCount() == 1; }));
    EXPECT_EQ(e.errors[0], TCONN_ERROR_PEER_CLOSED);
    int32_t state = -1;
    LinuxTConnection_getState(c, &state);
    EXPECT_EQ(state, TCONN_STATE_PEER_CLOSED);
    length = 1;
    EXPECT_EQ(LinuxTConnection_send(c, "x", &length), TERROR_INVALID_ARGUMENT);
}

// A non-blocking connect that completes at once (injected) counts as a completed connect: the
// connected callback follows on the thread, the local address is known and bytes flow.
TEST_F(ConnManager, ConnectThatSucceedsAtOnceCountsAsConnected) {
    uint16_t listenPort = 0;
    int listener = netctest::loopbackSocket(SOCK_STREAM, &listenPort);
    ASSERT_GE(listener, 0);
    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_TCP, TCONN_ROLE_CLIENT, &e);
    uint16_t port = htons(listenPort);
    netctest::connectFault().immediate = true;
    ASSERT_EQ(setup(c, "127.0.0.1", &port, &e), TERROR_OK);
    EXPECT_FALSE(netctest::connectFault().immediate.load());  // the fault was used
    int32_t state = -1;
    LinuxTConnection_getState(c, &state);
    EXPECT_EQ(state, TCONN_STATE_CONNECTED);
    ASSERT_TRUE(vbtest::eventually([&] { return e.connectedCount() == 1; }));
    EXPECT_NE(e.callbackTid, currentTid());
    char text[PFM_ADDRSTRLEN];
    uint16_t localPort = 0;
    ASSERT_EQ(LinuxTConnection_getLocalAddress(c, text, &localPort), TERROR_OK);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_NE(localPort, 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "now", 3, 0), 3);
    EXPECT_TRUE(vbtest::eventually([&] { return e.data() == "now"; }));
    EXPECT_EQ(e.connectedCount(), 1);
    close(peer);
    close(listener);
}

TEST_F(ConnManager, RefusedConnectReportsKindSixOnTheThread) {
    uint16_t closedPort = 0;
    int gone = netctest::loopbackSocket(SOCK_STREAM, &closedPort);
    ASSERT_GE(gone, 0);
    close(gone);  // nothing listens there any more
    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_TCP, TCONN_ROLE_CLIENT, &e);
    uint16_t port = htons(closedPort);
    const TERROR rc = setup(c, "127.0.0.1", &port, &e);
    EXPECT_TRUE(rc == TERROR_OK || rc == tos_convert_error(ECONNREFUSED)) << rc;
    ASSERT_TRUE(vbtest::eventually([&] { return e.failureCount() == 1; }));
    EXPECT_EQ(e.failures[0], TCONN_FAIL_REFUSED);
    EXPECT_NE(e.callbackTid, currentTid());
    EXPECT_EQ(e.connectedCount(), 0);
    int32_t state = -1;
    LinuxTConnection_getState(c, &state);
    EXPECT_EQ(state, TCONN_STATE_SETUP_FAILED);
}

TEST_F(ConnManager, ListeningConnectionAcceptsOnePeerAndServesIt) {
    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_TCP, TCONN_ROLE_BIND, &e);
    uint16_t port = 0;
    ASSERT_EQ(setup(c, "127.0.0.1", &port, &e), TERROR_OK);
    ASSERT_NE(port, 0);
    int32_t state = -1;
    LinuxTConnection_getState(c, &state);
    EXPECT_EQ(state, TCONN_STATE_LISTENING);

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = netctest::loopback(ntohs(port));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(vbtest::eventually([&] { return e.connectedCount() == 1; }));
    LinuxTConnection_getState(c, &state);
    EXPECT_EQ(state, TCONN_STATE_CONNECTED);
    ASSERT_EQ(send(client, "abc", 3, 0), 3);
    ASSERT_TRUE(vbtest::eventually([&] { return e.data() == "abc"; }));
    uint32_t length = 3;
    ASSERT_EQ(LinuxTConnection_send(c, "xyz", &length), TERROR_OK);
    char buf[4] = {};
    ASSERT_EQ(recv(client, buf, 3, MSG_WAITALL), 3);
    EXPECT_STREQ(buf, "xyz");

    // A second peer is not taken over the first one (and does not keep the thread busy).
    int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(client, "d", 1, 0), 1);
    ASSERT_TRUE(vbtest::eventually([&] { return e.data() == "abcd"; }));
    EXPECT_EQ(e.connectedCount(), 1);
    close(second);
    close(client);
}

// A stream that does not drain: every message is either taken whole (sent or queued) or refused
// whole, and the peer reads exactly the taken messages in order.
TEST_F(ConnManager, TcpSendsGoWholeWhenTheKernelTakesPart) {
    Events& e = newEvents();
    TConnection* c = nullptr;
    int peer = connectedClient(e, &c, nullptr, 4096);
    ASSERT_GE(peer, 0);

    std::string expected;
    bool refused = false;
    for (uint32_t i = 0; i < 20000 && !refused; ++i) {
        std::string message(1000 + i % 400, static_cast<char>('a' + i % 26));
        std::memcpy(message.data(), &i, sizeof i);
        uint32_t length = static_cast<uint32_t>(message.size());
        ASSERT_EQ(LinuxTConnection_send(c, message.data(), &length), TERROR_OK);
        if (length == 0) {
            refused = true;
        } else {
            ASSERT_EQ(length, message.size());
            expected += message;
        }
    }
    ASSERT_TRUE(refused) << "the send queue never filled";

    const std::string got = netctest::receiveAll(peer, expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    close(peer);
}

// The kernel takes only part of a message (injected): the rest is queued and written by the
// thread, and a message sent meanwhile goes after it. A hard error drops what is queued.
TEST_F(ConnManager, PartialTcpSendQueuesTheRemainder) {
    Events& e = newEvents();
    TConnection* c = nullptr;
    int peer = connectedClient(e, &c);
    ASSERT_GE(peer, 0);
    const int fd = static_cast<netc::LinuxTConnection*>(c)->fd.load();

    std::string first(1000, 'f');
    std::string second(500, 's');
    netctest::sendFault().arm(fd, 10, false);
    uint32_t length = static_cast<uint32_t>(first.size());
    ASSERT_EQ(LinuxTConnection_send(c, first.data(), &length), TERROR_OK);
    EXPECT_EQ(length, first.size());  // taken whole
    length = static_cast<uint32_t>(second.size());
    ASSERT_EQ(LinuxTConnection_send(c, second.data(), &length), TERROR_OK);
    EXPECT_EQ(length, second.size());
    EXPECT_EQ(netctest::receiveAll(peer, first.size() + second.size()), first + second);

    netctest::sendFault().arm(fd, 10, true);
    length = static_cast<uint32_t>(first.size());
    ASSERT_EQ(LinuxTConnection_send(c, first.data(), &length), TERROR_OK);  // 10 go, 990 queued
    ASSERT_TRUE(vbtest::eventually([&] { return netctest::sendFault().calls.load() >= 2; }));
    length = 5;
    EXPECT_EQ(LinuxTConnection_send(c, "again", &length), tos_convert_error(EPIPE));
    EXPECT_EQ(length, 0u);
    netctest::sendFault().disarm();
    EXPECT_FALSE(static_cast<netc::LinuxTConnection*>(c)->sendPending.load());  // queue dropped
    close(peer);
}

// A burst of stream bytes is read in one wake, and what the receive callbacks send meanwhile
// leaves together once the burst is read (a relayed session's acknowledgements then share
// segments): whole, in order, and after what another thread sent while the burst was read. A
// callback that sends more than the wake keeps back sends it as it goes, still in order.
TEST_F(ConnManager, AnswersToABurstLeaveTogetherWholeAndInOrder) {
    struct Answering {
        size_t answerSize = 0;
        std::atomic<bool> release{false};
        std::atomic<int> deliveries{0};
        std::atomic<int> refused{0};
    };
    for (const size_t answerSize : {size_t{100}, size_t{1000}}) {
        SCOPED_TRACE(answerSize);
        Events& e = newEvents();
        TConnection* c = nullptr;
        int peer = connectedClient(e, &c);
        ASSERT_GE(peer, 0);
        Answering a;
        a.answerSize = answerSize;
        LinuxTConnection_setRecvCallback(
            c,
            [](TConnection* conn, const char*, uint16_t, const uint8_t*, int32_t, void* user) {
                auto* a = static_cast<Answering*>(user);
                const int index = takeDelivery(a->deliveries, a->release);
                std::string answer(a->answerSize, static_cast<char>('a' + index % 26));
                std::memcpy(answer.data(), &index, sizeof index);
                uint32_t length = static_cast<uint32_t>(answer.size());
                if (LinuxTConnection_send(conn, answer.data(), &length) != TERROR_OK ||
                    length != answer.size()) {
                    a->refused++;
                }
            },
            &a);
        const int fd = static_cast<netc::LinuxTConnection*>(c)->fd.load();
        netctest::sendFault().arm(fd, 0, false);  // counts the connection's sends

        // The first read's callback waits while the rest of the burst arrives and another
        // thread sends.
        constexpr int kReads = 21;
        const std::string chunk(TCONN_BUFFER_SIZE, 'x');
        ASSERT_EQ(send(peer, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
        ASSERT_TRUE(vbtest::eventually([&] { return a.deliveries.load() == 1; }));
        for (int i = 1; i < kReads; ++i) {
            ASSERT_EQ(send(peer, chunk.data(), chunk.size(), 0),
                      static_cast<ssize_t>(chunk.size()));
        }
        const std::string other(300, '#');
        uint32_t length = static_cast<uint32_t>(other.size());
        ASSERT_EQ(LinuxTConnection_send(c, other.data(), &length), TERROR_OK);
        ASSERT_EQ(length, other.size());
        a.release = true;

        std::string expected = other;
        for (int index = 0; index < kReads; ++index) {
            std::string answer(answerSize, static_cast<char>('a' + index % 26));
            std::memcpy(answer.data(), &index, sizeof index);
            expected += answer;
        }
        const std::string got = netctest::receiveAll(peer, expected.size());
        EXPECT_EQ(a.deliveries.load(), kReads);
        EXPECT_EQ(a.refused.load(), 0);
        EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
        // Without the wake's holding back: one send per answer and one for the other thread.
        EXPECT_LE(netctest::sendFault().calls.load(), answerSize == 100 ? 1 : 3);
        netctest::sendFault().disarm();
        close(peer);
    }
}

// The stream is read from the socket in large pieces and served to the reads its receive size
// asks for: no read gets more than it asks, the bytes come whole and in order however the
// pieces fall, a read is a system call only now and then, and the peer's closing is reported
// after the last byte.
TEST_F(ConnManager, StreamReadsAreServedFromLargerSocketReads) {
    struct Reads {
        std::mutex lock;
        std::string received;
        std::vector<std::pair<int32_t, int32_t>> reads;  // (asked, got)
        std::atomic<int64_t> receivedAtClose{-1};
    };
    Events& e = newEvents();
    TConnection* c = nullptr;
    int peer = connectedClient(e, &c);
    ASSERT_GE(peer, 0);
    Reads r;
    LinuxTConnection_setRecvCallback(
        c,
        [](TConnection* conn, const char*, uint16_t, const uint8_t* data, int32_t length,
           void* user) {
            auto* r = static_cast<Reads*>(user);
            int32_t asked = 0;
            LinuxTConnection_getOption(conn, TCONN_OPTION_RECEIVE_SIZE, &asked);
            std::lock_guard<std::mutex> guard(r->lock);
            r->received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
            r->reads.emplace_back(asked, length);
            static constexpr uint32_t kSizes[] = {16, 1, 300, TCONN_BUFFER_SIZE, 37, 120};
            const uint32_t next = kSizes[r->reads.size() % std::size(kSizes)];
            LinuxTConnection_setOption(conn, TCONN_OPTION_RECEIVE_SIZE, &next);
        },
        &r);
    LinuxTConnection_setErrorCallback(
        c,
        [](TConnection*, int32_t, void* user) {
            auto* r = static_cast<Reads*>(user);
            std::lock_guard<std::mutex> guard(r->lock);
            r->receivedAtClose = static_cast<int64_t>(r->received.size());
        },
        &r);
    netctest::recvFault().arm(static_cast<netc::LinuxTConnection*>(c)->fd.load(), 0, 0);

    std::string stream(256 * 1024, '\0');
    for (size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    ASSERT_EQ(send(peer, stream.data(), stream.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(stream.size()));
    close(peer);
    ASSERT_TRUE(vbtest::eventually([&] { return r.receivedAtClose.load() >= 0; }));
    const int recvCalls = netctest::recvFault().calls.load();
    netctest::recvFault().disarm();

    std::lock_guard<std::mutex> guard(r.lock);
    EXPECT_EQ(r.receivedAtClose.load(), static_cast<int64_t>(stream.size()));
    EXPECT_TRUE(r.received == stream) << r.received.size() << " of " << stream.size() << " bytes";
    int overlong = 0;
    for (const auto& [asked, got] : r.reads) {
        overlong += got < 1 || got > asked ? 1 : 0;
    }
    EXPECT_EQ(overlong, 0);
    // About 780 reads; one system call each would be that many.
    EXPECT_LE(recvCalls * 4, static_cast<int>(r.reads.size())) << recvCalls << " system calls";
}

// Datagrams are read several to a system call, and each still comes to the callback alone, with
// its own sender, cut to the receive size as a read of that size cuts it.
TEST_F(ConnManager, DatagramsReadTogetherComeOneByOneWithTheirSenders) {
    struct Seen {
        std::mutex lock;
        std::atomic<int> deliveries{0};
        std::atomic<bool> release{false};
        std::vector<std::pair<uint16_t, std::string>> datagrams;  // (sender port, bytes)
    };
    Events& e = newEvents();
    uint16_t port = 0;
    TConnection* c = boundUdp(e, &port);
    ASSERT_NE(c, nullptr);
    constexpr uint32_t kReceiveSize = 1000;
    ASSERT_EQ(LinuxTConnection_setOption(c, TCONN_OPTION_RECEIVE_SIZE, &kReceiveSize), TERROR_OK);
    Seen seen;
    LinuxTConnection_setRecvCallback(
        c,
        [](TConnection*, const char*, uint16_t port, const uint8_t* data, int32_t length,
           void* user) {
            auto* s = static_cast<Seen*>(user);
            takeDelivery(s->deliveries, s->release);
            std::lock_guard<std::mutex> guard(s->lock);
            s->datagrams.emplace_back(
                ntohs(port), std::string(reinterpret_cast<const char*>(data),
                                         static_cast<size_t>(length)));
        },
        &seen);

    // Two senders take turns; while the first datagram's callback waits, the rest queue up.
    uint16_t senderPorts[2] = {};
    int senders[2] = {netctest::loopbackSocket(SOCK_DGRAM, &senderPorts[0]),
                      netctest::loopbackSocket(SOCK_DGRAM, &senderPorts[1])};
    ASSERT_GE(senders[0], 0);
    ASSERT_GE(senders[1], 0);
    const sockaddr_in to = netctest::loopback(ntohs(port));
    constexpr int kDatagrams = 81;
    std::vector<std::pair<uint16_t, std::string>> expected;
    for (int i = 0; i < kDatagrams; ++i) {
        std::string d(1 + (i * 97) % 1400, static_cast<char>('A' + i % 26));
        std::memcpy(d.data(), &i, std::min(sizeof i, d.size()));
        const int from = i % 2;
        ASSERT_EQ(sendto(senders[from], d.data(), d.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
        expected.emplace_back(senderPorts[from], d.substr(0, kReceiveSize));
        if (i == 0) {
            ASSERT_TRUE(vbtest::eventually([&] { return seen.deliveries.load() == 1; }));
        }
    }
    seen.release = true;
    ASSERT_TRUE(vbtest::eventually([&] { return seen.deliveries.load() == kDatagrams; }));
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_TRUE(seen.datagrams == expected);
    close(senders[0]);
    close(senders[1]);
}

// The datagrams that the receive callbacks of one wake send leave together when the wake ends:
// a run of one length to one peer as one segmented send, the rest in batches. Each arrives
// whole and in order at its peer, after what another thread sent meanwhile; a callback that
// sends more than a wake holds back sends as it goes. Where the path refuses segmentation, the
// same datagrams go unsegmented, none lost, and it is not tried again.
TEST_F(ConnManager, DatagramsOfAWakeLeaveTogetherWholeAndInOrder) {
    struct Answering {
        uint16_t portA = 0;  // network order
        uint16_t portB = 0;
        std::atomic<bool> release{false};
        std::atomic<int> deliveries{0};
        std::atomic<int> refused{0};
        bool batched = false;                // each callback sends in a send batch of its own
        std::atomic<int> sentWithinWake{0};  // callbacks after which something had left
    };
    // What the callback of delivery `index` sends to A (the first sends more than a wake holds
    // back) or to B.
    auto answers = [](int index, bool toA) {
        std::vector<std::string> out;
        auto add = [&](size_t size, int k) {
            std::string d(size, static_cast<char>('a' + index));
            std::memcpy(d.data(), &index, sizeof index);
            std::memcpy(d.data() + sizeof index, &k, sizeof k);
            out.push_back(d);
        };
        if (!toA) {
            add(50, 0);
        } else if (index == 0) {
            for (int k = 0; k < 34; ++k) {
                add(600, k);
            }
        } else {
            for (int k = 0; k < 3; ++k) {
                add(600, k);
            }
            add(100, 3);
        }
        return out;
    };
    static auto* answersOf = &answers;
    // A callback's own send batch (a lock's, on the connection thread) ends before the wake
    // does: what it held still waits for the wake's end.
    struct Case {
        bool refuse;
        bool batched;
    };
    for (const Case k : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        const bool refuse = k.refuse;
        SCOPED_TRACE(refuse ? "segmentation refused" : "segmentation offered");
        SCOPED_TRACE(k.batched ? "callbacks batched" : "callbacks not batched");
        Events& e = newEvents();
        uint16_t port = 0;
        TConnection* c = boundUdp(e, &port);
        ASSERT_NE(c, nullptr);
        uint16_t portA = 0;
        uint16_t portB = 0;
        int peerA = netctest::loopbackSocket(SOCK_DGRAM, &portA);
        int peerB = netctest::loopbackSocket(SOCK_DGRAM, &portB);
        ASSERT_GE(peerA, 0);
        ASSERT_GE(peerB, 0);
        Answering a;
        a.portA = htons(portA);
        a.portB = htons(portB);
        a.batched = k.batched;
        LinuxTConnection_setRecvCallback(
            c,
            [](TConnection* conn, const char*, uint16_t, const uint8_t*, int32_t, void* user) {
                auto* a = static_cast<Answering*>(user);
                const int index = takeDelivery(a->deliveries, a->release);
                const int callsBefore = netctest::sendFault().calls.load();
                {
                    std::optional<netc::DatagramBatch> batch;
                    if (a->batched) {
                        batch.emplace();
                    }
                    for (const bool toA : {true, false}) {
                        for (const std::string& d : (*answersOf)(index, toA)) {
                            uint32_t length = static_cast<uint32_t>(d.size());
                            if (LinuxTConnection_sendTo(conn, "127.0.0.1",
                                                        toA ? a->portA : a->portB, d.data(),
                                                        &length) != TERROR_OK ||
                                length != d.size()) {
                                a->refused++;
                            }
                        }
                    }
                }
                // The first callback's answers fill the queue, which leaves at once.
                if (index > 0 && netctest::sendFault().calls.load() != callsBefore) {
                    a->sentWithinWake++;
                }
            },
            &a);
        const int fd = static_cast<netc::LinuxTConnection*>(c)->fd.load();
        netctest::sendFault().arm(fd, 0, false, refuse);

        // The first callback waits while the rest arrives and another thread sends.
        constexpr int kReads = 6;
        sockaddr_in to = netctest::loopback(ntohs(port));
        auto poke = [&] {
            return sendto(peerA, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
        };
        ASSERT_TRUE(poke());
        ASSERT_TRUE(vbtest::eventually([&] { return a.deliveries.load() == 1; }));
        for (int i = 1; i < kReads; ++i) {
            ASSERT_TRUE(poke());
        }
        const std::string other(600, '#');
        uint32_t length = static_cast<uint32_t>(other.size());
        ASSERT_EQ(LinuxTConnection_sendTo(c, "127.0.0.1", a.portA, other.data(), &length),
                  TERROR_OK);
        a.release = true;

        std::vector<std::string> wantA{other};
        std::vector<std::string> wantB;
        for (int index = 0; index < kReads; ++index) {
            for (const std::string& d : answers(index, true)) {
                wantA.push_back(d);
            }
            for (const std::string& d : answers(index, false)) {
                wantB.push_back(d);
            }
        }
        const std::vector<std::string> gotA = receiveDatagrams(peerA, wantA.size());
        const std::vector<std::string> gotB = receiveDatagrams(peerB, wantB.size());
        EXPECT_EQ(a.deliveries.load(), kReads);
        EXPECT_EQ(a.refused.load(), 0);
        EXPECT_EQ(a.sentWithinWake.load(), 0);
        EXPECT_TRUE(gotA == wantA) << gotA.size() << " of " << wantA.size() << " datagrams";
        EXPECT_TRUE(gotB == wantB) << gotB.size() << " of " << wantB.size() << " datagrams";
        // One call per datagram would be 60.
        EXPECT_LE(netctest::sendFault().calls.load(), 20);
        if (refuse) {
            EXPECT_EQ(netctest::sendFault().refusals.load(), 1);
            EXPECT_EQ(netctest::sendFault().segmented.load(), 0);
        } else {
            EXPECT_GE(netctest::sendFault().segmented.load(), 2);
        }
        netctest::sendFault().disarm();
        close(peerA);
        close(peerB);
    }
}

// A thread's send batch holds the datagrams it sends until it ends, then they leave together;
// a datagram another thread sends meanwhile waits behind them, so the connection's order holds.
TEST_F(ConnManager, SendBatchHoldsAThreadsDatagramsUntilItEnds) {
    Events& e = newEvents();
    uint16_t port = 0;
    TConnection* c = boundUdp(e, &port);
    ASSERT_NE(c, nullptr);
    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);
    const int fd = static_cast<netc::LinuxTConnection*>(c)->fd.load();
    auto send = [&](const std::string& d) { return sendToLoopback(c, peerPort, d); };
    std::vector<std::string> want;
    for (int k = 0; k < 10; ++k) {
        want.push_back(std::string(700, static_cast<char>('a' + k)));
    }
    want.push_back("tail");
    want.push_back("other thread");
    netctest::sendFault().arm(fd, 0, false);
    {
        netc::DatagramBatch batch;
        {
            netc::DatagramBatch nested;  // only the outermost batch sends
            for (size_t k = 0; k + 1 < want.size(); ++k) {
                ASSERT_TRUE(send(want[k]));
            }
        }
        std::thread other([&] { EXPECT_TRUE(send(want.back())); });
        other.join();
        EXPECT_EQ(netctest::receiveDatagram(peer, 0), "");  // nothing left yet
        EXPECT_EQ(netctest::sendFault().calls.load(), 0);
    }
    const std::vector<std::string> got = receiveDatagrams(peer, want.size());
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " datagrams";
    EXPECT_LE(netctest::sendFault().calls.load(), 2);
    netctest::sendFault().disarm();
    // Without a batch a datagram leaves at once.
    ASSERT_TRUE(send("alone"));
    EXPECT_EQ(netctest::receiveDatagram(peer, 5000), "alone");
    close(peer);
}

// The same for a stream: a thread's send batch holds its messages (a cork's worth at most, then
// they go in one call) and writes them in one call when it ends; a message of another thread
// meanwhile waits behind them, so the stream's order holds.
TEST_F(ConnManager, SendBatchWritesAThreadsStreamMessagesTogether) {
    struct Case {
        int messages;
        size_t size;
        int maxCallsWithin;  // calls while the batch lives
        int maxCalls;        // all calls
    };
    for (const Case& k : {Case{10, 700, 0, 1}, Case{40, 1400, 4, 6}}) {
        SCOPED_TRACE(k.messages);
        Events& e = newEvents();
        TConnection* c = nullptr;
        const int peer = connectedClient(e, &c);
        ASSERT_GE(peer, 0);
        const int fd = static_cast<netc::LinuxTConnection*>(c)->fd.load();
        auto send = [&](const std::string& d) {
            uint32_t length = static_cast<uint32_t>(d.size());
            return LinuxTConnection_send(c, d.data(), &length) == TERROR_OK &&
                   length == d.size();
        };
        std::string want;
        netctest::sendFault().arm(fd, 0, false);
        {
            netc::DatagramBatch batch;
            for (int m = 0; m < k.messages; ++m) {
                const std::string message(k.size, static_cast<char>('a' + m % 26));
                ASSERT_TRUE(send(message));
                want += message;
            }
            std::thread other([&] { EXPECT_TRUE(send("other thread")); });
            other.join();
            want += "other thread";
            EXPECT_LE(netctest::sendFault().calls.load(), k.maxCallsWithin);
            if (k.maxCallsWithin == 0) {
                char byte = 0;
                EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), -1);  // nothing on the way yet
            }
        }
        EXPECT_EQ(netctest::receiveAll(peer, want.size()), want);
        EXPECT_LE(netctest::sendFault().calls.load(), k.maxCalls);
        netctest::sendFault().disarm();
        // Without a batch a message leaves at once.
        ASSERT_TRUE(send("alone"));
        EXPECT_EQ(netctest::receiveAll(peer, 5), "alone");
        close(peer);
    }
}

// A datagram with the time-to-live it arrived with (-1 when the kernel did not tell), or an empty
// one when none came within timeoutMs. fd must have IP_RECVTTL set.
struct TtlDatagram {
    std::string bytes;
    int ttl = -1;
    bool operator==(const TtlDatagram&) const = default;
};
TtlDatagram receiveWithTtl(int fd, int timeoutMs) {
    TtlDatagram out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) {
        return out;
    }
    char buf[2048];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n <= 0) {
        return out;
    }
    out.bytes.assign(buf, static_cast<size_t>(n));
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TTL) {
            std::memcpy(&out.ttl, CMSG_DATA(cm), sizeof out.ttl);
        }
    }
    return out;
}

// A datagram held by a send batch leaves with the time-to-live the connection had when it was
// sent, not the one it has when the batch ends: a short-lived probe stays short-lived, and the
// sends before and after it keep theirs. Runs of one length and destination that differ in their
// time-to-live go as separate sends.
TEST_F(ConnManager, HeldDatagramsLeaveWithTheTimeToLiveTheyWereSentWith) {
    struct Case {
        const char* name;
        bool batched;
        bool refuseSegments;
    };
    const Case cases[] = {{"sent at once", false, false},
                          {"held, segmented", true, false},
                          {"held, one by one", true, true}};
    // The system's default, as a fresh socket has it.
    int systemTtl = 0;
    {
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        socklen_t length = sizeof systemTtl;
        ASSERT_EQ(getsockopt(probe, IPPROTO_IP, IP_TTL, &systemTtl, &length), 0);
        close(probe);
    }
    ASSERT_NE(systemTtl, 12);
    ASSERT_NE(systemTtl, 128);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TConnection* c = boundUdp();
        ASSERT_NE(c, nullptr);
        uint16_t peerPort = 0;
        const int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
        ASSERT_GE(peer, 0);
        const int on = 1;
        ASSERT_EQ(setsockopt(peer, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
        std::vector<TtlDatagram> want;
        // All of one length, so that only the time-to-live keeps them from one segmented send.
        auto send = [&](int ttl) {
            TtlDatagram d{std::string(300, static_cast<char>('a' + want.size())), ttl};
            want.push_back(d);
            return sendToLoopback(c, peerPort, d.bytes);
        };
        const int fd = static_cast<netc::LinuxTConnection*>(c)->fd.load();
        netctest::sendFault().arm(fd, 0, false, k.refuseSegments);
        {
            std::optional<netc::DatagramBatch> batch;
            if (k.batched) {
                batch.emplace();
            }
            ASSERT_TRUE(send(systemTtl));
            ASSERT_TRUE(send(systemTtl));
            ASSERT_EQ(LinuxTConnection_setTTL(c, 12), TERROR_OK);
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(send(12));
            }
            ASSERT_EQ(LinuxTConnection_setTTL(c, 128), TERROR_OK);
            ASSERT_TRUE(send(128));
            ASSERT_TRUE(send(128));
            if (k.batched) {
                EXPECT_EQ(netctest::sendFault().calls.load(), 0);
            }
        }
        std::vector<TtlDatagram> got;
        while (got.size() < want.size()) {
            TtlDatagram d = receiveWithTtl(peer, 5000);
            if (d.bytes.empty()) {
                break;
            }
            got.push_back(d);
        }
        EXPECT_EQ(receiveWithTtl(peer, 0).bytes, "");
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].bytes, want[i].bytes) << "datagram " << i;
            EXPECT_EQ(got[i].ttl, want[i].ttl) << "datagram " << i;
        }
        netctest::sendFault().disarm();
        close(peer);
    }
}

// A hold of the layer's session lock is a send batch: what the thread sends under it leaves
// right after the lock is let go (by the hold's end or its unlock), in order. A hold of another
// lock sends at once; under the caller's own hold (NETC_Session_Lock) the layer's takes nothing,
// and what is sent waits for the caller's unLock.
TEST_F(ConnManager, SendsUnderTheSessionLockLeaveWhenItIsLetGo) {
    netc::ensureLocks();
    TConnection* c = boundUdp();
    ASSERT_NE(c, nullptr);
    uint16_t peerPort = 0;
    const int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);
    auto send = [&](const std::string& d) { return sendToLoopback(c, peerPort, d); };
    // Takes what arrived so far (a loopback datagram is queued at the receiver when its send
    // returns); how many came in all.
    std::vector<std::string> taken;
    auto take = [&] {
        for (std::string d; !(d = netctest::receiveDatagram(peer, 0)).empty();) {
            taken.push_back(d);
        }
        return taken.size();
    };
    struct Case {
        const char* name;
        std::function<void(const std::function<void()>& within)> hold;  // runs within in a hold
        bool heldUntilLetGo;
    };
    const Case cases[] = {
        {"session lock",
         [](const auto& within) {
             netc::Lock guard(netc::gSessionLock);
             within();
         },
         true},
        {"session lock let go early",
         [&](const auto& within) {
             netc::Lock guard(netc::gSessionLock);
             within();
             guard.unlock();
             EXPECT_EQ(take(), 2u);  // before the hold's scope ends
         },
         true},
        {"another lock",
         [](const auto& within) {
             netc::Lock guard(netc::gDeviceTableLock);
             within();
         },
         false},
        {"session lock within the caller's",
         [&](const auto& within) {
             NETC_Session_Lock();
             {
                 netc::Lock guard(netc::gSessionLock);
                 within();
             }
             EXPECT_EQ(take(), 0u);
             NETC_Session_unLock();
         },
         true},
    };
    const std::vector<std::string> want{"first", "second"};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        taken.clear();
        size_t takenWithin = 0;
        k.hold([&] {
            ASSERT_TRUE(send(want[0]));
            ASSERT_TRUE(send(want[1]));
            takenWithin = take();
        });
        for (const std::string& d : receiveDatagrams(peer, want.size() - take())) {
            taken.push_back(d);
        }
        EXPECT_EQ(taken, want);
        EXPECT_EQ(takenWithin, k.heldUntilLetGo ? 0u : want.size());
    }
    close(peer);
}

// Datagrams to alternating destinations, named by numeric texts of either family and by the same
// text with another port, each reach the one they name.
TEST_F(ConnManager, EachDatagramGoesWhereItsTextAndPortSay) {
    TConnection* c = boundUdp();
    ASSERT_NE(c, nullptr);
    // Three receivers: two ports of 127.0.0.1 and one of 127.0.0.2.
    int peers[3];
    uint16_t ports[3] = {};
    for (int i = 0; i < 3; ++i) {
        peers[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peers[i], 0);
        sockaddr_in a = netctest::loopback(0);
        a.sin_addr.s_addr = htonl(i == 2 ? 0x7f000002 : INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(bind(peers[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(peers[i], reinterpret_cast<sockaddr*>(&a), &length), 0);
        ports[i] = a.sin_port;
    }
    struct Send {
        const char* host;
        int peer;
    };
    const Send sends[] = {{"127.0.0.1", 0}, {"127.0.0.1", 0}, {"127.0.0.1", 1},
                          {"127.0.0.2", 2}, {"127.0.0.1", 1}, {"::ffff:127.0.0.2", 2},
                          {"::ffff:127.0.0.1", 0}, {"127.0.0.1", 0}, {"127.0.0.2", 2}};
    std::vector<std::string> want[3];
    for (size_t i = 0; i < std::size(sends); ++i) {
        const std::string d = std::string(sends[i].host) + " #" + std::to_string(i);
        uint32_t length = static_cast<uint32_t>(d.size());
        ASSERT_EQ(LinuxTConnection_sendTo(c, sends[i].host, ports[sends[i].peer], d.data(), &length),
                  TERROR_OK);
        want[sends[i].peer].push_back(d);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(receiveDatagrams(peers[i], want[i].size()), want[i]) << "receiver " << i;
        EXPECT_EQ(netctest::receiveDatagram(peers[i], 0), "") << "receiver " << i;
        close(peers[i]);
    }
}

// Each datagram's callback names its own sender, however the senders alternate (the text of a
// sender is kept between datagrams).
TEST_F(ConnManager, EachDatagramNamesItsSender) {
    struct Seen {
        std::mutex lock;
        std::vector<std::string> lines;  // "address port data"
        static void onReceive(TConnection*, const char* address, uint16_t port,
                              const uint8_t* data, int32_t length, void* user) {
            auto* seen = static_cast<Seen*>(user);
            std::lock_guard<std::mutex> guard(seen->lock);
            seen->lines.push_back(std::string(address) + " " + std::to_string(ntohs(port)) + " " +
                                  std::string(reinterpret_cast<const char*>(data),
                                              static_cast<size_t>(length)));
        }
        size_t count() {
            std::lock_guard<std::mutex> guard(lock);
            return lines.size();
        }
    } seen;
    Events& e = newEvents();
    uint16_t port = 0;
    TConnection* c = boundUdp(e, &port);
    ASSERT_NE(c, nullptr);
    LinuxTConnection_setRecvCallback(c, Seen::onReceive, &seen);
    // Two senders on 127.0.0.1 (two ports) and one on 127.0.0.2 (named as IPv4-mapped addresses:
    // the socket is dual-stack).
    uint16_t ports[3] = {};
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        fds[i] = netctest::loopbackSocket(SOCK_DGRAM, &ports[i]);
        ASSERT_GE(fds[i], 0);
    }
    close(fds[2]);
    fds[2] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in second = netctest::loopback(0);
    second.sin_addr.s_addr = htonl(0x7f000002);
    ASSERT_EQ(bind(fds[2], reinterpret_cast<sockaddr*>(&second), sizeof second), 0);
    socklen_t length = sizeof second;
    ASSERT_EQ(getsockname(fds[2], reinterpret_cast<sockaddr*>(&second), &length), 0);
    ports[2] = ntohs(second.sin_port);
    const sockaddr_in to = netctest::loopback(ntohs(port));
    std::vector<std::string> want;
    for (const int i : {0, 0, 1, 0, 2, 2, 1}) {
        const std::string d = "d" + std::to_string(want.size());
        ASSERT_EQ(sendto(fds[i], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(d.size()));
        want.push_back(std::string(i == 2 ? "::ffff:127.0.0.2 " : "::ffff:127.0.0.1 ") +
                       std::to_string(ports[i]) + " " + d);
        // One at a time, so that they arrive in this order.
        ASSERT_TRUE(vbtest::eventually([&] { return seen.count() == want.size(); }));
    }
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.lines, want);
    for (const int fd : fds) {
        close(fd);
    }
}

TEST_F(ConnManager, ConnectionLimitRefusesTheOneThousandTwentyFifth) {
    std::vector<TConnection*> many;
    for (int i = 0; i < TCONN_MAX_CONNECTIONS; ++i) {
        TConnection* c = nullptr;
        ASSERT_EQ(LinuxConnMgr_createConnection(manager_, TCONN_TYPE_UDP, 0, 0, &c), TERROR_OK);
        many.push_back(c);
    }
    TConnection* extra = nullptr;
    EXPECT_EQ(LinuxConnMgr_createConnection(manager_, TCONN_TYPE_UDP, 0, 0, &extra),
              TERROR_CONNECTION_LIMIT);
    EXPECT_EQ(extra, nullptr);
    for (TConnection* c : many) {
        LinuxConnMgr_destroyConnection(manager_, c);
    }
    // Once the thread has released them, there is room again.
    ASSERT_TRUE(vbtest::eventually([&] {
        TConnection* c = nullptr;
        if (LinuxConnMgr_createConnection(manager_, TCONN_TYPE_UDP, 0, 0, &c) != TERROR_OK) {
            return false;
        }
        LinuxConnMgr_destroyConnection(manager_, c);
        return true;
    }));
}

TEST_F(ConnManager, DestroyedConnectionClosesSoonAndAnExtraReferenceKeepsItAlive) {
    const int fds = netctest::fdCount();
    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND, &e);
    uint16_t port = 0;
    ASSERT_EQ(setup(c, "127.0.0.1", &port, &e), TERROR_OK);
    ASSERT_TRUE(vbtest::eventually([&] { return e.connectedCount() == 1; }));
    EXPECT_EQ(netctest::fdCount(), fds + 1);

    TObject_incRef(c);  // a further holder
    disown(c);
    EXPECT_EQ(LinuxConnMgr_destroyConnection(manager_, c), TERROR_OK);
    EXPECT_EQ(LinuxConnMgr_destroyConnection(manager_, c), TERROR_OK);  // twice is harmless
    // The thread drops the list's reference at once; the holder's keeps the object.
    ASSERT_TRUE(vbtest::eventually([&] {
        return __atomic_load_n(&reinterpret_cast<TObject*>(c)->refCount, __ATOMIC_ACQUIRE) == 1u;
    }));
    int32_t state = -1;
    EXPECT_EQ(LinuxTConnection_getState(c, &state), TERROR_OK);
    EXPECT_EQ(netctest::fdCount(), fds + 1);
    TObject_decRef(c);  // the last reference closes the socket
    EXPECT_EQ(netctest::fdCount(), fds);

    // Without other holders the socket closes soon after the destroy, with no traffic at all.
    TConnection* quiet = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND, &e);
    port = 0;
    ASSERT_EQ(setup(quiet, "127.0.0.1", &port, &e), TERROR_OK);
    EXPECT_EQ(netctest::fdCount(), fds + 1);
    disown(quiet);
    LinuxConnMgr_destroyConnection(manager_, quiet);
    EXPECT_TRUE(vbtest::eventually([&] { return netctest::fdCount() == fds; }));
}

TEST_F(ConnManager, ConnectionMayDestroyItselfFromItsReceiveCallback) {
    struct Self {
        TConnManager* manager;
        std::atomic<int> calls{0};
    } self{manager_, {}};
    const int fds = netctest::fdCount();
    TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND);
    disown(c);
    LinuxTConnection_setRecvCallback(
        c,
        [](TConnection* conn, const char*, uint16_t, const uint8_t*, int32_t, void* user) {
            auto* s = static_cast<Self*>(user);
            s->calls++;
            LinuxConnMgr_destroyConnection(s->manager, conn);
        },
        &self);
    uint16_t port = 0;
    ASSERT_EQ(
        LinuxTConnection_setup(c, "127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr, nullptr),
        TERROR_OK);
    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    sockaddr_in to = netctest::loopback(ntohs(port));
    for (int i = 0; i < 3; ++i) {
        sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ASSERT_TRUE(vbtest::eventually(
        [&] { return self.calls.load() >= 1 && netctest::fdCount() == fds + 1; }));
    close(peer);
    EXPECT_EQ(netctest::fdCount(), fds);
    EXPECT_EQ(self.calls.load(), 1);  // no callback after the destroy
}

TEST_F(ConnManager, BreakTimeCallbackRunsWhenAWaitElapsesIdle) {
    static std::atomic<int> breaks{0};
    static std::atomic<pid_t> tid{0};
    breaks = 0;
    LinuxConnMgr_setWaitTime(manager_, 5);
    LinuxConnMgr_setBreakTimeCallback(
        manager_,
        [](TConnManager*, void*) {
            breaks++;
            tid = currentTid();
        },
        nullptr);
    EXPECT_TRUE(vbtest::eventually([&] { return breaks.load() >= 2; }));
    EXPECT_EQ(netctest::threadName(tid.load()), "netc_conn_hdlr");
    LinuxConnMgr_setBreakTimeCallback(manager_, nullptr, nullptr);
    LinuxConnMgr_setWaitTime(manager_, 50);
}

// Sockets that keep the thread busy do not put the callback off: it runs once a wait (and at
// least a few milliseconds) has passed since it last ran, whether or not a wait elapsed idle
// (NETC's channels send their held acknowledgements there, so a busy stream's last ones leave
// promptly).
TEST_F(ConnManager, BreakTimeCallbackRunsWhileSocketsKeepTheThreadBusy) {
    static std::atomic<int> breaks{0};
    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND, &e);
    uint16_t port = 0;
    ASSERT_EQ(setup(c, "127.0.0.1", &port, &e), TERROR_OK);
    uint16_t peerPort = 0;
    const int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);
    breaks = 0;
    LinuxConnMgr_setWaitTime(manager_, 40);
    LinuxConnMgr_setBreakTimeCallback(
        manager_, [](TConnManager*, void*) { breaks++; }, nullptr);
    // A datagram at least every 2 ms for 600 ms: the 40 ms wait never elapses idle.
    const sockaddr_in to = netctest::loopback(ntohs(port));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    int sent = 0;
    while (std::chrono::steady_clock::now() < end && sent < 100000) {
        sendto(peer, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const int during = breaks.load();
    LinuxConnMgr_setBreakTimeCallback(manager_, nullptr, nullptr);
    LinuxConnMgr_setWaitTime(manager_, 50);
    close(peer);
    EXPECT_GE(during, 3) << sent << " datagrams";
}

// The connection thread's pause after a wake: none unless data keeps coming, long enough to
// gather several datagrams to a wake on a transfer, and no longer than before on an exchange of
// one or two datagrams a turn, whose every turn the pause would hold up.
TEST(ConnManagerModeration, PausesLongerOnlyForATransfer) {
    struct Case {
        const char* what;
        uint64_t gapUs;
        uint32_t reads;
        uint64_t lastPauseUs;
        bool capped;
        uint64_t pauseUs;
    };
    const Case cases[] = {
        {"the first wake that read", UINT64_MAX, 3, 0, false, 0},
        {"data now and then", 5000, 3, 0, false, 0},
        {"a gap well past the last pause", 6500, 10, 4000, false, 0},
        {"a socket with more than a wake reads", 1200, 32, 1000, true, 0},
        {"a fast transfer", 1200, 10, 1000, false, 1000},
        {"a slower transfer, two to a millisecond", 1200, 2, 1000, false, 4000},
        {"a slower transfer, three to a millisecond", 1200, 3, 1000, false, 3200},
        {"a slower transfer, held at the longest pause", 4200, 8, 4000, false, 4000},
        {"an exchange, a datagram a turn", 1500, 1, 1000, false, 1000},
        {"an exchange after a long pause", 5000, 2, 4000, false, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(netc::moderationPauseUs(c.gapUs, c.reads, c.lastPauseUs, c.capped), c.pauseUs)
            << c.what;
    }
}

// Descriptors numbered above FD_SETSIZE, which select() cannot watch, are served like any other.
TEST_F(ConnManager, ServesSocketsNumberedAboveTheSelectLimit) {
    netctest::LowDescriptorsTaken low;
    if (!low.ok()) {
        GTEST_SKIP() << "the descriptor limit cannot be raised above FD_SETSIZE";
    }
    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND, &e);
    uint16_t port = 0;
    ASSERT_EQ(setup(c, "127.0.0.1", &port, &e), TERROR_OK);
    low.release();
    ASSERT_GT(static_cast<netc::LinuxTConnection*>(c)->fd.load(), FD_SETSIZE);
    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);
    sockaddr_in to = netctest::loopback(ntohs(port));
    ASSERT_EQ(sendto(peer, "high", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    EXPECT_TRUE(vbtest::eventually([&] { return e.data() == "high"; }));
    close(peer);
}

// A send on a stream the system will no longer write to fails with its error and leaves no
// SIGPIPE behind (which by default would end the process).
TEST_F(ConnManager, SendOnAClosedStreamRaisesNoSigpipe) {
    Events& e = newEvents();
    TConnection* c = nullptr;
    int peer = connectedClient(e, &c);
    ASSERT_GE(peer, 0);
    netctest::SigpipeWatch watch;
    ASSERT_EQ(shutdown(static_cast<netc::LinuxTConnection*>(c)->fd.load(), SHUT_WR), 0);
    uint32_t length = 5;
    EXPECT_EQ(LinuxTConnection_send(c, "hello", &length), tos_convert_error(EPIPE));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(watch.raised());
    close(peer);
}

// Signals that interrupt the manager's and the task manager's waits (EINTR) leave both threads
// serving.
TEST_F(ConnManager, ThreadsKeepServingWhenSignalsInterruptTheirWaits) {
    struct sigaction quiet {};
    struct sigaction old {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the wait fails with EINTR
    ASSERT_EQ(sigaction(SIGUSR2, &quiet, &old), 0);
    ASSERT_EQ(rado_SockTaskMng_Init(), 0);
    pid_t connThread = 0;
    pid_t taskThread = 0;
    ASSERT_TRUE(vbtest::eventually([&] {
        connThread = netctest::findThread("netc_conn_hdlr");
        taskThread = netctest::findThread("netc_sktaskmgr");
        return connThread != 0 && taskThread != 0;  // each names itself first thing
    }));
    for (int i = 0; i < 50; ++i) {
        syscall(SYS_tgkill, getpid(), connThread, SIGUSR2);
        syscall(SYS_tgkill, getpid(), taskThread, SIGUSR2);
        usleep(2000);
    }

    Events& e = newEvents();
    TConnection* c = make(TCONN_TYPE_UDP, TCONN_ROLE_BIND, &e);
    uint16_t port = 0;
    ASSERT_EQ(setup(c, "127.0.0.1", &port, &e), TERROR_OK);
    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    sockaddr_in to = netctest::loopback(ntohs(port));
    ASSERT_EQ(sendto(peer, "still", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    EXPECT_TRUE(vbtest::eventually([&] { return e.data() == "still"; }));
    close(peer);

    static std::atomic<int> runs{0};
    runs = 0;
    rado_TaskMng_Create(
        5, 0, 0, [](TaskMngTask*, uint32_t, uint16_t, void*, int32_t) { runs++; }, nullptr);
    EXPECT_TRUE(vbtest::eventually([&] { return runs.load() >= 2; }));
    EXPECT_EQ(rado_SockTaskMng_DeInit(), 0);
    sigaction(SIGUSR2, &old, nullptr);
}

// With a wait of ten minutes the thread sleeps in poll(); set-up, destroy and release must wake
// it rather than wait for the time-out.
TEST(ConnManagerWake, SetupDestroyAndReleaseWakeASleepingThread) {
    const int threads = netctest::threadCount();
    const int fds = netctest::fdCount();
    TConnManager* m = nullptr;
    ASSERT_EQ(TConnManager_create(&m), TERROR_OK);
    LinuxConnMgr_setWaitTime(m, 600000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the first short wait
    const int withManager = netctest::fdCount();

    Events e;
    TConnection* c = nullptr;
    ASSERT_EQ(LinuxConnMgr_createConnection(m, TCONN_TYPE_UDP, TCONN_ROLE_BIND, 0, &c), TERROR_OK);
    LinuxTConnection_setRecvCallback(c, Events::onReceive, &e);
    uint16_t port = 0;
    ASSERT_EQ(LinuxTConnection_setup(c, "127.0.0.1", &port, nullptr, Events::onConnected, &e,
                                     Events::onFailed, &e),
              TERROR_OK);
    EXPECT_TRUE(
        vbtest::eventually([&] { return e.connectedCount() == 1; }, std::chrono::seconds(5)));
    uint16_t peerPort = 0;
    int peer = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    sockaddr_in to = netctest::loopback(ntohs(port));
    ASSERT_EQ(sendto(peer, "wake", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    EXPECT_TRUE(vbtest::eventually([&] { return e.data() == "wake"; }, std::chrono::seconds(5)));
    close(peer);

    LinuxConnMgr_destroyConnection(m, c);
    EXPECT_TRUE(vbtest::eventually([&] { return netctest::fdCount() == withManager; },
                                   std::chrono::seconds(5)));

    const auto start = std::chrono::steady_clock::now();
    TObject_decRef(m);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A thread joined just before the baseline may still have been listed then: none is left
    // beyond it.
    EXPECT_TRUE(vbtest::eventually([&] { return netctest::threadCount() <= threads; }));
    EXPECT_EQ(netctest::fdCount(), fds);
}

TEST(ConnManagerLifecycle, HundredStartStopCyclesLeakNoThreadOrDescriptor) {
    const int threads = netctest::threadCount();
    const int fds = netctest::fdCount();
    for (int i = 0; i < 100; ++i) {
        TConnManager* m = nullptr;
        ASSERT_EQ(TConnManager_create(&m), TERROR_OK);
        TConnManager* shared = nullptr;
        ASSERT_EQ(TConnManager_create(&shared), TERROR_OK);
        ASSERT_EQ(shared, m);  // one manager per process, counted
        TObject_decRef(shared);
        TConnection* udp = nullptr;
        TConnection* tcp = nullptr;
        ASSERT_EQ(LinuxConnMgr_createConnection(m, TCONN_TYPE_UDP, 1, 0, &udp), TERROR_OK);
        ASSERT_EQ(LinuxConnMgr_createConnection(m, TCONN_TYPE_TCP, 1, 0, &tcp), TERROR_OK);
        uint16_t port = 0;
        ASSERT_EQ(LinuxTConnection_setup(udp, "127.0.0.1", &port, nullptr, nullptr, nullptr,
                                         nullptr, nullptr),
                  TERROR_OK);
        port = 0;
        ASSERT_EQ(LinuxTConnection_setup(tcp, "127.0.0.1", &port, nullptr, nullptr, nullptr,
                                         nullptr, nullptr),
                  TERROR_OK);
        LinuxConnMgr_destroyConnection(m, udp);
        if (i % 2 == 0) {
            LinuxConnMgr_destroyConnection(m, tcp);
        } else {
            TObject_decRef(tcp);  // left listed: the manager's release closes it
        }
        TObject_decRef(m);
    }
    // A thread joined just before the baseline may still have been listed then: none is left
    // beyond it.
    EXPECT_TRUE(vbtest::eventually([&] { return netctest::threadCount() <= threads; }));
    EXPECT_EQ(netctest::fdCount(), fds);
}

}  // namespace
