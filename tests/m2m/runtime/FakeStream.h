#pragma once

#include <string>

#include "BaseReliableClient.h"

// A BaseReliableClient without a transport: records what is sent and how reading is switched,
// so the framing can be fed byte by byte.
class FakeStream : public BaseReliableClient {
  public:
    FakeStream() { readingEnabled = true; }
    int EnableReadingImpl() override {
        ++enableCalls;
        return 0;
    }
    int DisableReadingImpl() override {
        ++disableCalls;
        return 0;
    }
    void SendUVImpl(char* data, int length) override {
        sent.append(data, static_cast<size_t>(length));
        sentBytes += static_cast<uint64_t>(length);
    }
    int getSendBufferSize() override { return 0; }
    void EnableFlowControl(int) override {}
    InetAddress getPeerAddress() const override { return InetAddress(); }

    void feed(const std::string& bytes) { dealwithIncomingData(this, bytes.data(), bytes.size()); }

    std::string sent;
    int enableCalls = 0;
    int disableCalls = 0;
};
