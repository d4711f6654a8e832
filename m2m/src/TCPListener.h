#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "InetAddress.h"
#include "TCPClient.h"

// A listening TCP socket that hands every accepted connection to its owner as a new CTCPClient
// (connected at the socket level, isConnected() false, reading not started). Used only on its
// loop's thread.
class CTCPListener {
  public:
    CTCPListener() = default;
    ~CTCPListener();
    CTCPListener(const CTCPListener&) = delete;
    CTCPListener& operator=(const CTCPListener&) = delete;

    // Binds to local and listens (backlog 128). True when listening. With port 0 the system
    // picks a port, which listenPort (and GetIPPortString) then gives.
    bool InitListenerUV(uv_loop_t* loop, InetAddress const& local);

    // "listenIp:listenPort".
    std::string GetIPPortString() const;
    const std::string& getListenIp() const { return listenIp; }
    uint16_t getListenPort() const { return listenPort; }

    // Receives each accepted connection (ownership passes) and listenPort; runs on the loop
    // thread, never inside InitListenerUV. While it is unset, accepted connections are closed
    // at once. A connection whose accept failed is never handed over.
    std::function<void(std::unique_ptr<CTCPClient>, unsigned short)> acceptCallback;

  private:
    static void ConnectionCB(uv_stream_t* server, int status);

    uv_loop_t* uvLoop = nullptr;
    uv_tcp_t* uvHandle = nullptr;
    std::string listenIp;
    uint16_t listenPort = 0;
};
