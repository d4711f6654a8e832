/*
 * Runs the answering side of LAN discovery on a SessionLoop thread. Start launches the thread and
 * blocks on a promise that bgStart fulfils once the UDP port is bound and listening, or once the
 * bind has failed. The socket, timer and CBonjour are created by bgStart and released by the
 * second function given to loop.start.
 */
#include "LanHost.h"

#include "Bonjour.h"
#include "Timer.h"
#include "UDPClient.h"
#include "UdpPacket.h"
#include "WriteLog.h"

CLanHost::CLanHost(const std::string& hostSid) : sid(hostSid) {
    udp_packet_init_aes();
}

CLanHost::~CLanHost() {
    loop.stop();
    loop.join();
}

P2PResultValue CLanHost::Start(Notification) {
    if (startCalled) {
        return {P2P_LAN_HOST_EXISTS, ""};
    }
    // Stays set after a failed bind too, so a host object gets one attempt. The promise also
    // allows get_future only once; a second call would throw.
    startCalled = true;
    auto result = started.get_future();
    loop.start([this] { bgStart(0); },
               [this] {
                   bonjour.reset();
                   wakeTimer.reset();
                   socket.reset();
               });
    const P2PResultValue value = result.get();
    if (value.code != P2P_SUCCESS) {
        loop.join();
    }
    return value;
}

void CLanHost::bgStart(int) {
    socket =
        std::make_unique<CUDPClient>(loop.loop(), InetAddress("0.0.0.0", LanSettings::GetPort()));
    if (socket->bindResult() != 0) {
        WriteLog(0, "[CLanHost][bgStart] cannot bind UDP port %u: %s",
                 static_cast<unsigned>(LanSettings::GetPort()), uv_strerror(socket->bindResult()));
        uv_stop(loop.loop());
        started.set_value({P2P_HOST_PORT_USED, ""});
        return;
    }
    socket->EnableReading();
    // Keeps the loop waking once a second, as the host always has.
    wakeTimer = std::make_unique<Timer>(loop.loop());
    wakeTimer->onExpire = [] {};
    wakeTimer->start(0, 1000);
    bonjour = std::make_unique<CBonjour>(socket.get());
    // Listening is set up before the promise is fulfilled, so a successful Start means requests
    // can already be answered.
    bonjour->XListen(sid);
    started.set_value({P2P_SUCCESS, ""});
}

void CLanHost::Stop() {
    loop.stop();
}
