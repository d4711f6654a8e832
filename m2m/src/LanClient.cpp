/*
 * Runs one blocking LAN discovery on a uv loop that lives on the caller's stack. Discover binds a
 * UDP socket, hands it with the results map to CBonjour, and lets a timer stop the loop when the
 * collection time is over. Answers are read from the map through getDiscoveredHost once Discover
 * has returned.
 */
#include "LanClient.h"

#include <uv.h>

#include <memory>

#include "Bonjour.h"
#include "Timer.h"
#include "UDPClient.h"
#include "UVUtils.h"
#include "UdpPacket.h"
#include "WriteLog.h"

CLanClient::CLanClient(const std::vector<std::string>& s) : sids(s) {
    udp_packet_init_aes();
}

P2PResultValue CLanClient::Discover(Notification notification) {
    if (used) {
        WriteLog(1, "[CLanClient][Discover] a discovery object runs once");
        return {P2P_CLIENT_CONNECT_FAIL, ""};
    }
    used = true;
    uv_loop_t loop;
    uv_loop_init(&loop);
    auto socket = std::make_unique<CUDPClient>(&loop, InetAddress("0.0.0.0", 0));
    std::unique_ptr<Timer> timer;
    std::unique_ptr<CBonjour> bonjour;
    P2PResultValue result{P2P_SUCCESS, ""};
    if (socket->bindResult() != 0) {
        WriteLog(0, "[CLanClient][Discover] cannot bind a UDP socket: %s",
                 uv_strerror(socket->bindResult()));
        result.code = P2P_CLIENT_CONNECT_FAIL;
        uv_stop(&loop);  // the run below returns at once
    } else {
        socket->EnableReading();
        bonjour = std::make_unique<CBonjour>(socket.get(), &results);
        bonjour->setNotification(notification);
        const int rc = bonjour->XDiscover(sids);
        if (rc != 0) {
            // A failed send is only logged: the timer still runs its full time and the code stays
            // P2P_SUCCESS.
            WriteLog(1, "[CLanClient][Discover] request not sent: %s", uv_strerror(rc));
        }
        timer = std::make_unique<Timer>(&loop);
        timer->onExpire = [&loop] { uv_stop(&loop); };
        timer->start(kCollectMs, 0);
    }
    // CBonjour holds a raw pointer to the socket, so it goes first. After a failed bind, bonjour
    // and timer are still null and their resets do nothing.
    uv_run_enhance(&loop, [&] {
        bonjour.reset();
        timer.reset();
        socket.reset();
    });
    return result;
}
