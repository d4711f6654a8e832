#pragma once

#include <algorithm>
#include <cstdint>

// The send window of a channel in packets, and the rate to pace at, from a model of the path
// instead of from losses: the bottleneck rate (what was delivered over whole round trips, the best
// of the last ten rounds; a round's rate is taken over the longer of the times its packets took to
// be sent and to be acknowledged, so acknowledgements handed over in a bunch do not make the path
// look faster than this side sent) and the shortest round trip (kept ten seconds, then measured
// again with half the path's product in flight for 200 ms or two round trips). Starting up, the
// window grows by every packet delivered (doubling each round trip) until the rate stops growing or
// a round loses far more than random loss does. From then on the window is 1.5 times the path's
// product (taken over the round trip and the time the two ends may hold a busy transfer's packets
// before they read them), room for acknowledgements that come in bunches, and the sender paces at
// the measured rate: one round in eight at 1.25 times it (to find more room), the next at 0.75 (to
// drain what that queued), the rest at the rate itself. The queue in front of the bottleneck thus
// stays short, and random loss (which lowers what is delivered, not what the path carries) does not
// shrink the rate. Through a relay, whose far leg may be TCP (which holds everything behind a
// segment it repairs, then hands it over at once), the window also keeps room for acknowledgements
// that come in bunches (the most a bunch delivered beyond what the rate explains, the best of the
// last ten rounds, at most three products), and takes the product over the shortest round trip of
// the last round rather than of ten seconds (at most three times that); starting up, the window is
// at least twice that product, within the start-up's cap and the room: without that room the
// sender would stop while a bunch is held, and the rate it measures would follow its window down.
// On a direct path the room would only let a queue grow in front of the bottleneck. That room keeps
// a queue standing in the relay's buffer, which that measurement does not drain: on a relayed
// channel the measurement every ten seconds only ever lowers the shortest round trip.
// Times in microseconds. Not synchronised: the owner's lock guards it.
class RdxPathWindow {
  public:
    static constexpr uint32_t kInitialWindow = 32;
    static constexpr uint32_t kMinWindow = 4;
    static constexpr uint32_t kMaxWindow = 65000;

    void start(uint64_t nowUs);
    // The channel's session is relayed (see above). Kept by start().
    void setRelayed(bool relayed) { relayed_ = relayed; }
    // Packets acknowledged now; newestSentUs is the send time of the newest of them (0 when
    // unknown: retransmissions only).
    void onDelivered(uint64_t nowUs, uint32_t packets, uint64_t newestSentUs);
    void onRttSample(uint64_t nowUs, uint32_t rttUs);
    // A delivery rate measured from one acknowledged packet (packets per microsecond): what was
    // delivered between its send and its acknowledgement, over the longer of the two spans. The
    // best of a round is the round's rate.
    void onRateSample(double packetsPerUs) { roundBest_ = std::max(roundBest_, packetsPerUs); }
    void onLost(uint32_t packets) { lost_ += packets; }
    // The sender had room in its window but nothing to send: this round shows what the writer
    // gave, not what the path carries (a lower rate from it is not taken).
    void appLimited() { roundAppLimited_ = true; }
    // Ends a measurement of the round trip when its time has come (called on every pass).
    void tick(uint64_t nowUs);

    uint16_t window() const { return static_cast<uint16_t>(window_); }
    // The window without the room kept for bunches and for round trips above the shortest: what
    // the path itself holds, the floor of the pacing is taken from it.
    uint16_t pathWindow() const {
        return static_cast<uint16_t>(mode_ == Mode::Steady ? std::min(steadyWindow_, window_)
                                                           : window_);
    }
    uint32_t minRttUs() const { return minRttUs_; }
    // Packets per second the path carries, as measured (0 before the first round).
    double rate() const;
    bool startingUp() const { return mode_ == Mode::Startup; }
    // Packets the window keeps for acknowledgements that come in bunches (see above).
    uint32_t bunchRoom() const;
    // What to pace at, as a multiple of rate(): 2.885 starting up, then the cycle above.
    double pacingGain() const;

  private:
    enum class Mode { Startup, Steady, ProbeRtt };
    // The round trip the window's product is taken over: the shortest; through a relay the
    // shortest of the last round (at most three times that, see above).
    uint32_t roundTripUs() const;
    void setSteadyWindow();
    void noteBunch(uint64_t nowUs, uint32_t packets);

    bool relayed_ = false;
    Mode mode_ = Mode::Startup;
    uint32_t window_ = kInitialWindow;
    uint32_t steadyWindow_ = kInitialWindow;
    uint64_t delivered_ = 0;
    uint64_t lost_ = 0;
    // The current round: when it started, what had been delivered and lost, and the newest send
    // time then (a round ends once a packet sent after its start is acknowledged).
    uint64_t roundStartUs_ = 0;
    uint64_t roundDelivered_ = 0;
    uint64_t roundLost_ = 0;
    uint64_t roundSentUs_ = 0;
    uint64_t newestSentUs_ = 0;
    bool roundAppLimited_ = false;
    double roundBest_ = 0;    // the best rate sample of the round (0: none)
    double rounds_[10] = {};  // packets per microsecond of the last rounds
    int roundIndex_ = 0;
    double fullRate_ = 0;
    int flatRounds_ = 0;
    int cycleIndex_ = 0;  // the round's place in the pacing cycle (steady only)
    uint32_t minRttUs_ = 0;
    uint64_t minRttStampUs_ = 0;
    uint64_t probeEndUs_ = 0;
    uint32_t probeMinUs_ = 0;
    // Bunches: when the current one started and what it delivered; the most one delivered beyond
    // the rate in this round and in the last ten.
    uint64_t bunchStartUs_ = 0;
    double bunchPackets_ = 0;
    uint32_t roundMinRttUs_ = 0;  // the shortest round trip of this round (0: none yet)
    uint32_t lastRoundMinRttUs_ = 0;
    double roundBunch_ = 0;
    double bunches_[10] = {};
    int bunchIndex_ = 0;
};
