// Sessions and channels through the API: ids and channels, reads (truncation, the lost flag,
// time-outs), receive callbacks and the bounded queue, closing, listen and accept, reliable
// messages on one end, and the keep-alive clock. The peer is played by messages handed to the
// dispatcher; what the layer sends is recorded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Src/NETC/NetcModule.h"
#include "netc/Src/NETC/NetcSession.h"
#include "netc/Src/NETC/NetcTestHooks.h"
#include "netc/Src/NETC/NetcWire.h"
#include "tests/netc/foundation/NetcTestUtil.h"
#include "tests/netc/session/SessionTestUtil.h"

namespace {

using netctest::Captured;
using netctest::Recorder;

constexpr uint16_t kPeerPort = 40000;
constexpr NETCRandomID kId = {0x0a0b0c0du, 0x01020304u, NETC_RANDOM_ID_LONG};

class SessionApiTest : public netctest::NetcSessionTest {
  protected:
    // A client session to a device at 127.0.0.1:40000 (nothing is sent while a Recorder is
    // installed).
    int pinClient(int32_t role = NETC_ROLE_CLIENT) {
        netc_test::PinnedPeer peer;
        peer.role = role;
        peer.randomId = kId;
        peer.port = kPeerPort;
        return netc_test::pinSession(peer);
    }
    netc::SessionWire far(int32_t role = NETC_ROLE_DEVICE) const {
        netc::SessionWire w;
        w.role = role;
        w.path = NETC_PATH_P2P;
        w.randomId = kId;
        w.remoteProtocol = 18;
        return w;
    }
    // The peer sends channel data with the given channel sequence.
    void peerData(uint8_t channel, uint16_t sequence, const std::string& payload,
                  int32_t role = NETC_ROLE_DEVICE) {
        netc::NetcMessage m(0, 0);
        ASSERT_TRUE(netc::buildSessionData(m, far(role), channel, sequence, payload.data(),
                                           static_cast<uint16_t>(payload.size())));
        netc_test::dispatch(m.data(), "127.0.0.1", kPeerPort);
    }
    // The peer sends reliable item `item` (or its acknowledgement).
    void peerReliable(uint8_t channel, uint32_t item, const std::string& payload,
                      bool ack = false) {
        netc::NetcMessage m(0, 0);
        ASSERT_TRUE(netc::buildReliable(m, far(), channel, 0, item, ack, payload.data(),
                                        static_cast<uint16_t>(payload.size())));
        netc_test::dispatch(m.data(), "127.0.0.1", kPeerPort);
    }
    std::string read(int sid, uint8_t channel, int size, uint16_t* seq = nullptr,
                     uint8_t* lost = nullptr, int timeoutMs = 0) {
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        const int n =
            NETC_Session_Read_Check_Lost(sid, buffer.data(), size, timeoutMs, seq, lost, channel);
        return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n))
                     : "<" + std::to_string(n) + ">";
    }
};

TEST_F(SessionApiTest, IdsAndChannelsFollowTheirRules) {
    const int sid = pinClient();
    ASSERT_GE(sid, 0);
    const int max = netc::gModule.sessionCount;
    for (int bad : {-1, max}) {
        EXPECT_EQ(NETC_Check_Session_Status(bad), NETC_ER_INVALID_SESSION);
        EXPECT_EQ(NETC_Session_Channel_ON(bad, 1), NETC_ER_INVALID_SESSION);
        EXPECT_EQ(NETC_Session_Get_Free_Channel(bad), NETC_ER_INVALID_SESSION);
        EXPECT_EQ(NETC_Get_Remote_ProtocolVersion(bad), NETC_ER_INVALID_SESSION);
        char b[4];
        EXPECT_EQ(NETC_Session_Read(bad, b, 4, 0, 0), NETC_ER_INVALID_SESSION);
    }
    EXPECT_EQ(NETC_Get_Remote_ProtocolVersion(sid), 18);
    EXPECT_EQ(NETC_Session_Channel_OFF(sid, 0), 0);
    EXPECT_EQ(NETC_Session_Channel_Check_ON_OFF(sid, 0), 1);
    EXPECT_EQ(NETC_Session_Channel_Check_ON_OFF(sid, 32), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Session_Channel_ON(sid, 32), NETC_ER_INVALID_CHANNEL);
    EXPECT_EQ(NETC_Session_Channel_OFF(sid, 32), NETC_ER_INVALID_CHANNEL);
    EXPECT_EQ(NETC_Session_Get_Free_Channel(sid), 1);
    EXPECT_EQ(NETC_Session_Channel_Check_ON_OFF(sid, 1), 1);
    for (uint8_t c = 2; c < 32; ++c) {
        ASSERT_EQ(NETC_Session_Channel_ON(sid, c), 0);
    }
    EXPECT_EQ(NETC_Session_Get_Free_Channel(sid), NETC_ER_NO_FREE_CHANNEL);
    EXPECT_EQ(NETC_Session_Channel_OFF(sid, 17), 0);
    EXPECT_EQ(NETC_Session_Channel_Check_ON_OFF(sid, 17), 0);
    EXPECT_EQ(NETC_Session_Get_Free_Channel(sid), 17);
}

TEST_F(SessionApiTest, ReadsTruncateAndFlagLostMessages) {
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 4), 0);
    peerData(4, 0, "0123456789");
    peerData(4, 1, "abc");
    peerData(4, 3, "gap");
    peerData(4, 4, "");  // no payload: nothing queued
    peerData(4, 6, "last");
    uint16_t seq = 99;
    uint8_t lost = 99;
    EXPECT_EQ(read(sid, 4, 4, &seq, &lost), "0123");  // the rest of the message is dropped
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(read(sid, 4, 100, &seq, &lost), "abc");
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(read(sid, 4, 100, &seq, &lost), "gap");
    EXPECT_EQ(seq, 3);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(read(sid, 4, 100, &seq, &lost), "last");
    EXPECT_EQ(seq, 6);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(read(sid, 4, 100), "<0>");                          // time-out 0: at once
    EXPECT_EQ(read(sid, 4, 100, nullptr, nullptr, 50), "<-13>");  // a time-out
    // A buffer of size 0 consumes the message; the wait goes on.
    peerData(4, 7, "x");
    EXPECT_EQ(read(sid, 4, 0), "<0>");
    EXPECT_EQ(read(sid, 4, 10), "<0>");
    // Off channels: reads refuse them, messages for them are dropped.
    EXPECT_EQ(read(sid, 9, 10), "<-26>");
    peerData(9, 0, "dropped");
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 9), 0);
    EXPECT_EQ(read(sid, 9, 10), "<0>");
    // The receive counters show in the session record; the reader waits, the data arrives.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peerData(9, 1, "late");
    });
    EXPECT_EQ(read(sid, 9, 10, nullptr, nullptr, 5000), "late");
    late.join();
}

TEST_F(SessionApiTest, ReceiveCallbackTakesTheDataAndIdleCallbackFollows) {
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 5), 0);
    static std::atomic<int> calls{0};
    static std::atomic<int> idles{0};
    static std::atomic<int> lastStatus{1};
    static std::string got;
    calls = 0;
    idles = 0;
    got.clear();
    const NETCChannelRecvCallback onData = [](int32_t, uint8_t channel, const char* data,
                                              int32_t length, int32_t status) -> int32_t {
        if (channel == 5 && data != nullptr) {
            got.append(data, static_cast<size_t>(length));
        }
        lastStatus = status;
        ++calls;
        return 0;
    };
    NETC_Session_Set_Channel_RcvCb(sid, 5, onData, 0x1234);  // wrong magic: not stored
    peerData(5, 0, "queued");
    NETC_Session_Set_Channel_RcvCb(sid, 5, onData, NETC_PRIVATE_MAGIC);
    NETC_Session_Set_Channel_RcvIdleCb(
        sid, 5, [](int32_t, uint8_t) { ++idles; }, NETC_PRIVATE_MAGIC);
    peerData(5, 1, "to the callback");
    peerData(5, 2, "");  // an empty payload still reaches the callback
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(got, "to the callback");
    EXPECT_EQ(lastStatus.load(), 0);
    EXPECT_EQ(read(sid, 5, 100), "queued");
    EXPECT_EQ(read(sid, 5, 100), "<0>");
    // Once the connection thread has been quiet for its wait, the idle callback runs.
    EXPECT_TRUE(vbtest::eventually([] { return idles.load() >= 1; }, std::chrono::seconds(5)));
    // Turning the channel off removes both callbacks.
    ASSERT_EQ(NETC_Session_Channel_OFF(sid, 5), 0);
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 5), 0);
    peerData(5, 3, "back to the queue");
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(read(sid, 5, 100), "back to the queue");
}

// A channel that says when its idle callback has work gets the call only then; a channel that does
// not gets it after its messages. Both idle calls come from one pass over the flagged channels, so
// once the plain channel's call has run, a call the other channel was wrongly armed for has too.
TEST_F(SessionApiTest, IdleCallOnRequestComesOnlyWhenTheChannelAsks) {
    Recorder recorder;
    const int sid = pinClient();
    static std::array<std::atomic<int>, 2> idles;  // channels 5 and 6
    static int callbackSid;
    callbackSid = sid;
    for (std::atomic<int>& n : idles) {
        n = 0;
    }
    const NETCChannelRecvCallback onData = [](int32_t, uint8_t channel, const char* data,
                                              int32_t length, int32_t) -> int32_t {
        if (data != nullptr && std::string(data, static_cast<size_t>(length)) == "held") {
            NETC_Session_Want_Channel_Idle(callbackSid, channel, NETC_PRIVATE_MAGIC);
        }
        return 0;
    };
    const NETCChannelIdleCallback onIdle = [](int32_t, uint8_t channel) { ++idles[channel - 5]; };
    for (const uint8_t channel : {5, 6}) {
        ASSERT_EQ(NETC_Session_Channel_ON(sid, channel), 0);
        NETC_Session_Set_Channel_RcvCb(sid, channel, onData, NETC_PRIVATE_MAGIC);
        NETC_Session_Set_Channel_RcvIdleCb(sid, channel, onIdle, NETC_PRIVATE_MAGIC);
    }
    NETC_Session_Set_Channel_Idle_On_Request(sid, 6, 1, 0x1234);  // wrong magic: not stored
    peerData(6, 0, "nothing held");
    EXPECT_TRUE(vbtest::eventually([] { return idles[1].load() == 1; }, std::chrono::seconds(5)));

    NETC_Session_Set_Channel_Idle_On_Request(sid, 6, 1, NETC_PRIVATE_MAGIC);
    peerData(6, 1, "nothing held");
    peerData(5, 0, "plain");
    EXPECT_TRUE(vbtest::eventually([] { return idles[0].load() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(idles[1].load(), 1);

    peerData(6, 2, "held");
    EXPECT_TRUE(vbtest::eventually([] { return idles[1].load() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(idles[0].load(), 1);

    // Setting the idle callback again (as a new owner of the channel does) ends the requests.
    NETC_Session_Set_Channel_RcvIdleCb(sid, 6, onIdle, NETC_PRIVATE_MAGIC);
    peerData(6, 3, "nothing held");
    EXPECT_TRUE(vbtest::eventually([] { return idles[1].load() == 3; }, std::chrono::seconds(5)));
}

TEST_F(SessionApiTest, ReceiveCallbackMayWaitForAnotherThreadThatUsesTheLayer) {
    // The dispatcher calls a channel's receive callback without the session lock: a callback
    // that waits for another thread calling the layer must not wait for ever.
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 7), 0);
    static std::thread helper;
    static std::atomic<int> helperResult{1};
    static std::atomic<bool> finishedInTime{false};
    static std::atomic<bool> helperDone{false};
    static int callbackSid;
    helperResult = 1;
    helperDone = false;
    finishedInTime = false;
    callbackSid = sid;
    NETC_Session_Set_Channel_RcvCb(
        sid, 7,
        [](int32_t, uint8_t, const char*, int32_t, int32_t) -> int32_t {
            helper = std::thread([] {
                helperResult = NETC_Session_Write(callbackSid, "echo", 4, 7);
                helperDone = true;
            });
            finishedInTime =
                vbtest::eventually([] { return helperDone.load(); }, std::chrono::seconds(2));
            return 0;  // the test joins the helper: a blocked one finishes once the lock is free
        },
        NETC_PRIVATE_MAGIC);
    peerData(7, 0, "ping");
    ASSERT_TRUE(helper.joinable());
    helper.join();
    EXPECT_TRUE(finishedInTime.load());
    EXPECT_EQ(helperResult.load(), 4);
    EXPECT_EQ(recorder.take(NETC_MSG_DATA_CLIENT).size(), 1u);
}

TEST_F(SessionApiTest, AHolderOfTheSessionLockCallsTheLayerAndItsWritesLeaveOnRelease) {
    // A caller (RDX among them) may hold the session lock, take it again, and make NETC calls
    // meanwhile; what it writes is sent when its last unlock releases the lock, in the order
    // written, and a write made without the lock goes at once.
    uint16_t peerPort = 0;
    const int fd = netctest::loopbackSocket(SOCK_DGRAM, &peerPort);
    ASSERT_GE(fd, 0);
    netc_test::PinnedPeer peer;
    peer.randomId = kId;
    peer.port = peerPort;
    const int sid = netc_test::pinSession(peer);
    ASSERT_GE(sid, 0);
    // The session data that arrived (unscrambled bodies, in arrival order); other messages of
    // the layer (keep-alives) are left out.
    auto arrivals = [fd](int waitMs) {
        std::vector<std::string> got;
        pollfd p{fd, POLLIN, 0};
        for (int round = 0; round < 16 && poll(&p, 1, got.empty() ? waitMs : 200) == 1; ++round) {
            uint8_t buffer[2048];
            uint8_t plain[2048];
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < NETC_HEADER_SIZE) {
                break;
            }
            const auto length = static_cast<uint16_t>(n);
            _NETC_Unscramble(buffer, plain, length, length);
            NETCMessageHeader h;
            std::memcpy(&h, plain, sizeof h);
            if (h.type == NETC_MSG_DATA_CLIENT) {
                got.emplace_back(reinterpret_cast<const char*>(plain) + NETC_HEADER_SIZE,
                                 length - NETC_HEADER_SIZE);
            }
        }
        return got;
    };
    auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    NETC_Session_Lock();
    NETC_Session_Lock();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 4), 0);
    NETCSessionInfo info{};
    info.size = NETC_SESSION_INFO_SIZE;
    EXPECT_EQ(NETC_Session_Check_Ex(sid, &info), 0);
    EXPECT_EQ(NETC_Session_Write(sid, "first", 5, 4), 5);
    EXPECT_EQ(NETC_Session_Write_Locked(sid, "second", 6, 4), 6);
    NETC_Session_unLock();
    EXPECT_TRUE(arrivals(0).empty());  // still held once
    NETC_Session_unLock();
    const std::vector<std::string> held = arrivals(5000);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(endsWith(held[0], "first"));
    EXPECT_TRUE(endsWith(held[1], "second"));
    EXPECT_EQ(NETC_Session_Write(sid, "third", 5, 4), 5);
    const std::vector<std::string> direct = arrivals(5000);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_TRUE(endsWith(direct[0], "third"));
    close(fd);
}

TEST_F(SessionApiTest, ASendKeepsItsConnectionWhileTheSessionIsClosed) {
    // The send path is taken under the session lock together with a reference to its
    // connection. A close that releases the session's try-port socket meanwhile (on another
    // thread) leaves the socket open until the sender lets go; without that reference the send
    // would use a freed connection.
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_GE(sid, 0);
    TConnection* extra = nullptr;
    ASSERT_EQ(LinuxConnMgr_createConnection(netc::gModule.sockets.manager, TCONN_TYPE_UDP,
                                            TCONN_ROLE_BIND, 0, &extra),
              TERROR_OK);
    uint16_t extraPort = 0;
    ASSERT_EQ(LinuxTConnection_setup(extra, "127.0.0.1", &extraPort, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              TERROR_OK);
    {
        netc::Lock guard(netc::gExtraSocketLock);
        netc::gModule.sockets.extraSockets[0] =
            extra;  // the module now owns the creator's reference
        netc::gModule.sockets.extraSocketRefs[0] = 1;
    }
    TConnection* held = nullptr;
    char address[PFM_ADDRSTRLEN] = {};
    uint16_t port = 0;
    NETC_Session_Lock();
    NETCSession* s = netc_test::session(sid);
    s->link.pathConnection[NETC_PATH_P2P] = extra;
    s->link.sendConnection = extra;
    const int32_t path = netc::takeSendPath(s, &held, address, &port);
    NETC_Session_unLock();
    ASSERT_EQ(path, NETC_PATH_P2P);
    ASSERT_EQ(held, extra);

    std::thread closer([sid] { NETC_Session_Close(sid); });
    closer.join();
    {
        netc::Lock guard(netc::gExtraSocketLock);
        EXPECT_EQ(netc::gModule.sockets.extraSockets[0], nullptr);
    }
    // The connection thread drops its listing at its next pass; the held reference remains.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint16_t receiverPort = 0;
    const int receiver = netctest::loopbackSocket(SOCK_DGRAM, &receiverPort);
    ASSERT_GE(receiver, 0);
    const uint8_t byte = 'r';
    uint32_t length = 1;
    EXPECT_EQ(LinuxTConnection_sendTo(held, "127.0.0.1", htons(receiverPort), &byte, &length),
              TERROR_OK);
    TObject_decRef(held);
    pollfd pfd{receiver, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 2000), 1);
    uint8_t got = 0;
    EXPECT_EQ(recv(receiver, &got, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(got, 'r');
    close(receiver);
}

TEST_F(SessionApiTest, ReceiveQueueIsBoundedAndReadsRaceArrivalsSafely) {
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 6), 0);
    // A reader empties the queue while the dispatcher fills it: every message arrives once and
    // in order.
    constexpr int kMessages = 3000;
    std::thread reader([&] {
        for (int i = 0; i < kMessages; ++i) {
            const std::string m = read(sid, 6, 16, nullptr, nullptr, 10000);
            ASSERT_EQ(m, std::to_string(i));
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        peerData(6, static_cast<uint16_t>(i), std::to_string(i));
    }
    reader.join();
    // Nobody reads: the queue stops at its bound.
    for (uint32_t i = 0; i < kReceiveQueueLimit + 10; ++i) {
        peerData(6, static_cast<uint16_t>(i), "x");
    }
    uint32_t queued = 0;
    while (read(sid, 6, 4) == "x") {
        ++queued;
    }
    EXPECT_EQ(queued, kReceiveQueueLimit);
}

TEST_F(SessionApiTest, CloseCallbacksRunAfterTheSessionLockIsReleased) {
    Recorder recorder;
    const int sid = pinClient();
    const int other = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 3), 0);
    static std::vector<std::pair<int, int>> calls;
    static int otherSid;
    calls.clear();
    otherSid = other;
    const NETCChannelCloseCallback onClose = [](int32_t, uint8_t channel, int32_t reason) {
        // Another thread needs the session lock: this would hang if the lock were held here.
        int status = 0;
        std::thread t([&] { status = NETC_Check_Session_Status(otherSid); });
        t.join();
        calls.emplace_back(channel, reason);
        EXPECT_EQ(status, 0);
    };
    NETC_Session_Set_CloseCb(sid, 0, onClose, NETC_PRIVATE_MAGIC);
    NETC_Session_Set_CloseCb(sid, 3, onClose, NETC_PRIVATE_MAGIC);
    NETC_Session_Close(sid);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 2}, {3, 2}}));
    EXPECT_EQ(NETC_Check_Session_Status(sid), NETC_ER_INVALID_SESSION);
    NETC_Session_Close(sid);  // a free slot: nothing more
    EXPECT_EQ(calls.size(), 2u);
    // The slot is free again and is reused, with channel 0 on.
    EXPECT_EQ(pinClient(), sid);
    EXPECT_EQ(NETC_Session_Channel_Check_ON_OFF(sid, 0), 1);
    EXPECT_EQ(NETC_Session_Channel_Check_ON_OFF(sid, 3), 0);
}

TEST_F(SessionApiTest, PeerCloseReachesEveryListenerOnce) {
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 2), 0);
    static std::map<std::string, int> seen;
    seen.clear();
    ASSERT_EQ(NETC_Session_Check_ByCallBackFn(sid,
                                              [](int32_t s, int32_t error) {
                                                  // Calls the layer from another thread.
                                                  int status = 0;
                                                  std::thread t([&] {
                                                      status = NETC_Check_Session_Status(s);
                                                  });
                                                  t.join();
                                                  EXPECT_EQ(status, NETC_ER_CLOSED_BY_PEER);
                                                  ++seen["status " + std::to_string(error)];
                                              }),
              0);
    NETC_Session_Set_Channel_RcvCb(
        sid, 2,
        [](int32_t, uint8_t, const char* data, int32_t length, int32_t status) -> int32_t {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(length, 0);
            ++seen["channel " + std::to_string(status)];
            return 0;
        },
        NETC_PRIVATE_MAGIC);
    netc::NetcMessage m(0, 0);
    ASSERT_TRUE(netc::buildSessionClose(m, far()));
    for (int i = 0; i < 3; ++i) {  // the peer sends it three times
        netc_test::dispatch(m.data(), "127.0.0.1", kPeerPort);
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"status -22", 1}, {"channel -22", 1}}));
    EXPECT_EQ(NETC_Check_Session_Status(sid), NETC_ER_CLOSED_BY_PEER);
    EXPECT_EQ(NETC_Session_Write(sid, "x", 1, 0), NETC_ER_CLOSED_BY_PEER);
    EXPECT_EQ(read(sid, 2, 4), "<-22>");
    EXPECT_EQ(NETC_Session_Check_ByCallBackFn(sid, nullptr), NETC_ER_CLOSED_BY_PEER);
    // The owner closes it: nothing goes out for a session the peer closed.
    recorder.take();
    NETC_Session_Close(sid);
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(SessionApiTest, ListenAndAcceptHandOutEachDeviceSessionOnce) {
    Recorder recorder;
    int32_t out = 7;
    EXPECT_EQ(NETC_Accept(nullptr), NETC_ER_INVALID_ARGUMENT);
    EXPECT_EQ(NETC_Accept(&out), 0);
    EXPECT_EQ(out, -1);
    pinClient(NETC_ROLE_CLIENT);  // not a device session: never handed out
    const int device = pinClient(NETC_ROLE_DEVICE);
    EXPECT_EQ(NETC_Accept(&out), 0);
    EXPECT_EQ(out, device);
    EXPECT_EQ(NETC_Accept(&out), 0);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(NETC_Listen(30), NETC_ER_TIMEOUT);
    std::atomic<int> listened{-100};
    std::thread listener([&] { listened = NETC_Listen(0); });
    ASSERT_TRUE(vbtest::eventually([] { return netc::gModule.listenRunning.load(); }));
    EXPECT_EQ(NETC_Listen(10), NETC_ER_LISTEN_RUNNING);
    const int second = pinClient(NETC_ROLE_DEVICE);
    listener.join();
    EXPECT_EQ(listened.load(), second);
    std::thread exiting([&] { listened = NETC_Listen(0); });
    ASSERT_TRUE(vbtest::eventually([] { return netc::gModule.listenRunning.load(); }));
    NETC_Listen_Exit();
    exiting.join();
    EXPECT_EQ(listened.load(), NETC_ER_LISTEN_EXIT);
}

TEST_F(SessionApiTest, ReliableWritesCheckThePeerAndTheQueue) {
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 2), 0);
    const std::string big(1385, 'b');
    EXPECT_EQ(NETC_Session_Write_Reliable_NB(sid, big.data(), 1385, 2), NETC_ER_RELIABLE_TOO_LONG);
    EXPECT_EQ(NETC_Session_Write_Reliable_NB(sid, big.data(), 1384, 9), NETC_ER_INVALID_CHANNEL);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(NETC_Session_Write_Reliable_NB(sid, big.data(), 1384, 2), 0) << i;
    }
    EXPECT_EQ(NETC_Session_Write_Reliable_NB(sid, "x", 1, 2), NETC_ER_RELIABLE_QUEUE_FULL);
    EXPECT_EQ(NETC_Reliable_All_MSG_Is_Sent(sid, 2), 0);
    // Acknowledgements free the queue; one from beyond the queued sequences is ignored.
    peerReliable(2, 25, "", true);
    EXPECT_EQ(NETC_Session_Write_Reliable_NB(sid, "x", 1, 2), NETC_ER_RELIABLE_QUEUE_FULL);
    for (uint32_t i = 0; i < 20; ++i) {
        peerReliable(2, i, "", true);
    }
    EXPECT_EQ(NETC_Reliable_All_MSG_Is_Sent(sid, 2), 1);
    EXPECT_EQ(NETC_Reliable_All_MSG_Is_Sent(sid, 3), NETC_ER_INVALID_CHANNEL);

    // An abort empties the queue at the next resend pass; until then writes get -52.
    ASSERT_EQ(NETC_Session_Write_Reliable_NB(sid, "y", 1, 2), 0);
    ASSERT_EQ(NETC_Session_Write_Reliable_NB_Abort(sid, 2), 0);
    EXPECT_EQ(NETC_Session_Write_Reliable_NB(sid, "z", 1, 2), NETC_ER_RELIABLE_ABORTED);
    EXPECT_TRUE(
        vbtest::eventually([&] { return NETC_Session_Write_Reliable_NB(sid, "z", 1, 2) == 0; }));

    struct PeerCase {
        const char* name;
        uint8_t kind;
        uint8_t protocol;
        uint32_t versionWord;
        uint8_t relayReliable;
        int32_t expected;
    };
    const PeerCase peers[] = {
        {"old protocol", NETC_MODE_P2P, 9, 0x0301042Eu, 0, NETC_ER_NO_RELIABLE},
        {"old SDK, not on the LAN", NETC_MODE_P2P, 18, 0x010D07FFu, 0, NETC_ER_NO_RELIABLE},
        {"old SDK on the LAN", NETC_MODE_LAN, 18, 0x010D07FFu, 0, 0},
        {"relay without reliable", NETC_MODE_RELAY, 18, 0x0301042Eu, 0, NETC_ER_RELAY_NO_RELIABLE},
        {"relay with reliable", NETC_MODE_RELAY, 18, 0x0301042Eu, 1, 0},
    };
    for (const PeerCase& c : peers) {
        NETC_Session_Lock();
        NETCSession* s = netc_test::session(sid);
        s->link.connectionKind = c.kind;
        s->peer.remoteProtocol = c.protocol;
        s->link.remoteVersionWord = c.versionWord;
        s->peer.relayReliable = c.relayReliable;
        NETC_Session_unLock();
        EXPECT_EQ(NETC_Session_Write_Reliable_NB(sid, "p", 1, 2), c.expected) << c.name;
    }
}

TEST_F(SessionApiTest, ReliableItemsAreDeliveredInOrderAndAcknowledgedOnlyWhenKept) {
    Recorder recorder;
    const int sid = pinClient();
    ASSERT_EQ(NETC_Session_Channel_ON(sid, 2), 0);
    auto acked = [&] {
        std::vector<uint32_t> out;
        for (const Captured& c : recorder.take(NETC_MSG_DATA_CLIENT)) {
            if ((c.header().flags & NETC_FLAG_RELIABLE) != 0 && c.body()[9] == 1) {
                out.push_back(netc::readU32(c.body()));
            }
        }
        return out;
    };
    peerReliable(2, 2, "two");
    peerReliable(2, 1, "one");
    peerReliable(2, 2, "two");  // a duplicate of a kept item: acknowledged, kept once
    EXPECT_EQ(read(sid, 2, 16), "<0>");
    EXPECT_EQ(acked(), (std::vector<uint32_t>{2, 1, 2}));
    peerReliable(2, 0, "zero");
    EXPECT_EQ(read(sid, 2, 16), "zero");
    EXPECT_EQ(read(sid, 2, 16), "one");
    EXPECT_EQ(read(sid, 2, 16), "two");
    EXPECT_EQ(read(sid, 2, 16), "<0>");
    peerReliable(2, 1, "one");  // delivered before: acknowledged again, not delivered
    EXPECT_EQ(read(sid, 2, 16), "<0>");
    EXPECT_EQ(acked(), (std::vector<uint32_t>{0, 1}));

    // At most 20 items are kept ahead; the 21st is neither kept nor acknowledged.
    for (uint32_t i = 4; i < 24; ++i) {
        peerReliable(2, i, "item " + std::to_string(i));
    }
    peerReliable(2, 24, "item 24");
    std::vector<uint32_t> ahead = acked();
    EXPECT_EQ(ahead.size(), 20u);
    EXPECT_EQ(ahead.back(), 23u);
    peerReliable(2, 3, "item 3");
    for (int i = 3; i < 24; ++i) {
        EXPECT_EQ(read(sid, 2, 16), "item " + std::to_string(i));
    }
    EXPECT_EQ(read(sid, 2, 16), "<0>");
    peerReliable(2, 24, "item 24");
    EXPECT_EQ(read(sid, 2, 16), "item 24");

    // A message that cannot be delivered (the receive queue is full) is not acknowledged; the
    // sender's next try is.
    acked();
    for (uint32_t i = 0; i < kReceiveQueueLimit; ++i) {
        peerData(2, 0, "f");
    }
    peerReliable(2, 25, "twenty-five");
    EXPECT_TRUE(acked().empty());
    EXPECT_EQ(read(sid, 2, 16), "f");
    peerReliable(2, 25, "twenty-five");
    EXPECT_EQ(acked(), (std::vector<uint32_t>{25}));
}

TEST_F(SessionApiTest, KeepAliveTimesOutAfterTheAliveTimeOutEvenAbove255Seconds) {
    // The keep-alive clock runs fast (a task pass is a "second"). A time-out of 256 s must still
    // fire: the silent-seconds counter does not stop at 255.
    Recorder recorder;
    netc_test::setKeepAliveTickMs(10);
    ASSERT_EQ(NETC_Setup_Session_Alive_Timeout(256), 256);
    const int sid = pinClient();
    static std::atomic<int> statusCalls{0};
    static std::atomic<int> channelCalls{0};
    statusCalls = 0;
    channelCalls = 0;
    ASSERT_EQ(NETC_Session_Check_ByCallBackFn(sid,
                                              [](int32_t, int32_t error) {
                                                  EXPECT_EQ(error, NETC_ER_SESSION_TIMEOUT);
                                                  ++statusCalls;
                                              }),
              0);
    NETC_Session_Set_Channel_RcvCb(
        sid, 0,
        [](int32_t, uint8_t, const char*, int32_t, int32_t status) -> int32_t {
            EXPECT_EQ(status, NETC_ER_SESSION_TIMEOUT);
            ++channelCalls;
            return 0;
        },
        NETC_PRIVATE_MAGIC);
    // Silence grows pass by pass; the peer's keep-alive resets it.
    ASSERT_TRUE(vbtest::eventually([&] { return AT(sid, NETC_PRIVATE_MAGIC) >= 6; }));
    netc::NetcMessage alive(0, 0);
    ASSERT_TRUE(netc::buildKeepAlive(alive, far()));
    netc_test::dispatch(alive.data(), "127.0.0.1", kPeerPort);
    EXPECT_LT(AT(sid, NETC_PRIVATE_MAGIC), 6);
    // Quiet: a keep-alive every second pass while up to 4 seconds silent, every pass after.
    std::vector<Captured> alives;
    ASSERT_TRUE(vbtest::eventually([&] {
        for (Captured& c : recorder.take(NETC_MSG_ALIVE_CLIENT)) {
            alives.push_back(std::move(c));
        }
        return AT(sid, NETC_PRIVATE_MAGIC) >= 12;
    }));
    EXPECT_GE(alives.size(), 6u);
    // Far into the silence, past where a byte would wrap.
    NETC_Session_Lock();
    netc_test::session(sid)->link.silentSeconds = 245;
    NETC_Session_unLock();
    ASSERT_TRUE(vbtest::eventually(
        [&] { return NETC_Check_Session_Status(sid) == NETC_ER_SESSION_TIMEOUT; }));
    EXPECT_EQ(AT(sid, NETC_PRIVATE_MAGIC), 257);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(statusCalls.load(), 1);
    EXPECT_EQ(channelCalls.load(), 1);
    // A timed-out session sends no keep-alive.
    recorder.take();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(recorder.take(NETC_MSG_ALIVE_CLIENT).empty());
    EXPECT_EQ(NETC_Check_Session_Status(sid), NETC_ER_SESSION_TIMEOUT);
}

TEST(NetcSocket, DatagramsToTwoHostsOnOneSocketNeverSwapDestinations) {
    TConnManager* manager = nullptr;
    ASSERT_EQ(TConnManager_create(&manager), TERROR_OK);
    TConnection* c = nullptr;
    ASSERT_EQ(LinuxConnMgr_createConnection(manager, TCONN_TYPE_UDP, TCONN_ROLE_BIND, 0, &c),
              TERROR_OK);
    uint16_t port = 0;
    ASSERT_EQ(
        LinuxTConnection_setup(c, "127.0.0.1", &port, nullptr, nullptr, nullptr, nullptr, nullptr),
        TERROR_OK);
    uint16_t ports[2];
    int fds[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = netctest::loopbackSocket(SOCK_DGRAM, &ports[i]);
        ASSERT_GE(fds[i], 0);
        int size = 8 << 20;
        setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    constexpr int kEach = 20000;
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
        senders.emplace_back([&, i] {
            const uint8_t tag = static_cast<uint8_t>('A' + i);
            for (int n = 0; n < kEach; ++n) {
                uint32_t length = 1;
                LinuxTConnection_sendTo(c, "127.0.0.1", htons(ports[i]), &tag, &length);
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    int wrong = 0;
    for (int i = 0; i < 2; ++i) {
        uint8_t b;
        while (recv(fds[i], &b, 1, MSG_DONTWAIT) == 1) {
            wrong += b != 'A' + i ? 1 : 0;
        }
        close(fds[i]);
    }
    EXPECT_EQ(wrong, 0);
    LinuxConnMgr_destroyConnection(manager, c);
    TObject_decRef(manager);
}

}  // namespace
