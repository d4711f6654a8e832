#pragma once

#include <string>

// Whether the session reaches the box through the proxy server alone.
//
// A login through the proxy server opens a tunnel beside it, and the requests the session sends
// to the box by itself (the heartbeat) go to the tunnel's local port. Until that tunnel stands,
// and for good when it fails, nothing listens there: those requests go through the proxy
// server instead, as the REST calls do. The login chain says when the session rests on the
// proxy alone and when a tunnel stands beside it; clearing the proxy server ends it too.
//
// Main thread only. Kept per application context.
class VBProxyRoute {
  public:
    static void setAlone(bool alone);
    // The last setAlone() said so and the connection settings still hold a proxy server.
    static bool alone();
    // "https://<proxy host>:<proxy port>/rest/" while alone(), else empty.
    static std::string baseUrl();
    // What a request built by hand adds to its query while alone() so that the proxy server
    // knows the box: "&PROXY_TARGET=" and the current serial number; else empty.
    static std::string targetQuery();
};
