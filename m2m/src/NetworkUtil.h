#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "InetAddress.h"

// Interface, port and name helpers. Static only; safe from any thread.
class NetworkUtil {
  public:
    // Mask bits of GetFilterLocalIPList.
    static constexpr int kPrivateAddresses = 1;  // 10/8, 172.16/12, 192.168/16, 100.64/10
    static constexpr int kOtherAddresses = 2;    // everything else (169.254/16 included)

    // The machine's IPv4 interface addresses (dotted text) that pass the mask, in the order of
    // the interface list. 127.x.x.x is never returned. Each address seen is logged at level 4.
    static std::vector<std::string> GetFilterLocalIPList(int mask);

    // Replaces the interface list that GetFilterLocalIPList reads (dotted IPv4 texts, in
    // order) so tests and embedders can choose the addresses; an empty function restores the
    // system's list (getifaddrs).
    static void SetLocalAddressSource(std::function<std::vector<std::string>()> source);

    // A port in [low, high); low when high <= low.
    static uint16_t GetRandomPort(uint16_t low, uint16_t high);

    // Empty name: empty text. A name starting with a decimal digit is taken for an address and
    // returned unchanged. Otherwise the first IPv4 address of the name (getaddrinfo) as dotted
    // text, or an empty text when the lookup fails.
    static std::string GetIPByHostName(std::string const& name);

    // The first private local address with a random port in [8192, 65535).
    static InetAddress genLocalAddr();

    // Sets SIGPIPE to "ignore" once per process when it still has its default action, so a
    // write to a peer that has gone away returns an error instead of ending the process. Every
    // kit TCP endpoint calls it before it makes a socket.
    static void IgnoreSigPipe();

    // Asks for BBR congestion control on a TCP socket (TCP_CONGESTION): the tunnel's streams
    // cross the internet, where loss-based control collapses at a percent of random loss. A
    // system that does not offer BBR keeps its own choice; nothing is reported.
    static void PreferBbr(int fd);
};
