#include "netc/Src/RDX/RdxPathWindow.h"

#include <algorithm>

namespace {
constexpr uint64_t kMinRttKeepUs = 10000000;
constexpr uint64_t kProbeRttUs = 200000;
// The connection threads of both ends may each hold a busy transfer's packets for up to a
// few milliseconds before they read them (tconn_manager.cpp), so acknowledgements come that much
// later than the path alone would bring them. The window's product is taken over the round trip
// plus that: on a short path the sender would otherwise wait for acknowledgements the far end has
// not read yet, and its measured rate would follow its window down.
constexpr double kHeldUs = 4000;
// The pacing gain starting up: the rate doubles each round trip.
constexpr double kStartupGain = 2.885;
}  // namespace

void RdxPathWindow::start(uint64_t nowUs) {
    const bool relayed = relayed_;
    *this = RdxPathWindow{};
    relayed_ = relayed;
    roundStartUs_ = nowUs;
    minRttStampUs_ = nowUs;
}

double RdxPathWindow::rate() const {
    // The best of the last ten rounds: a round paced below the path, or one that lost packets at
    // random, delivers less than the path carries; only the rounds that probe show all of it.
    double best = 0;
    for (const double r : rounds_) {
        best = std::max(best, r);
    }
    return best * 1e6;
}

double RdxPathWindow::pacingGain() const {
    static constexpr double kCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
    switch (mode_) {
        case Mode::Startup:
            return kStartupGain;
        case Mode::ProbeRtt:
            return 1;
        case Mode::Steady:
            break;
    }
    return kCycle[cycleIndex_ % 8];
}

uint32_t RdxPathWindow::bunchRoom() const {
    if (!relayed_) {
        return 0;
    }
    double most = 0;
    for (const double b : bunches_) {
        most = std::max(most, b);
    }
    const double product = rate() * minRttUs_ / 1e6;
    return static_cast<uint32_t>(std::min(most, 3 * product));
}

uint32_t RdxPathWindow::roundTripUs() const {
    return relayed_ ? std::clamp(lastRoundMinRttUs_, minRttUs_, 3 * minRttUs_) : minRttUs_;
}

void RdxPathWindow::setSteadyWindow() {
    steadyWindow_ =
        static_cast<uint32_t>(std::clamp(1.5 * rate() * (minRttUs_ + kHeldUs) / 1e6 + 16.0,
                                         double{kMinWindow} * 4, double{kMaxWindow}));
    const double product = rate() * (roundTripUs() + kHeldUs) / 1e6;
    window_ = static_cast<uint32_t>(
        std::clamp(1.5 * product + 16.0 + bunchRoom(), double{kMinWindow} * 4, double{kMaxWindow}));
}

void RdxPathWindow::noteBunch(uint64_t nowUs, uint32_t packets) {
    const double perUs = rate() / 1e6;
    if (perUs <= 0) {
        return;
    }
    // A bunch lasts while acknowledgements deliver more than the rate explains since it started.
    if (bunchStartUs_ == 0 || nowUs < bunchStartUs_ ||
        bunchPackets_ <= perUs * static_cast<double>(nowUs - bunchStartUs_)) {
        bunchStartUs_ = nowUs;
        bunchPackets_ = 0;
    }
    bunchPackets_ += packets;
    roundBunch_ =
        std::max(roundBunch_, bunchPackets_ - perUs * static_cast<double>(nowUs - bunchStartUs_));
}

void RdxPathWindow::onRttSample(uint64_t nowUs, uint32_t rttUs) {
    rttUs = std::max<uint32_t>(rttUs, 1);
    if (minRttUs_ == 0 || rttUs <= minRttUs_) {
        minRttUs_ = rttUs;
        minRttStampUs_ = nowUs;
    }
    if (roundMinRttUs_ == 0 || rttUs < roundMinRttUs_)
        roundMinRttUs_ = rttUs;
    if (mode_ == Mode::ProbeRtt && (probeMinUs_ == 0 || rttUs < probeMinUs_))
        probeMinUs_ = rttUs;
}

void RdxPathWindow::onDelivered(uint64_t nowUs, uint32_t packets, uint64_t newestSentUs) {
    delivered_ += packets;
    newestSentUs_ = std::max(newestSentUs_, newestSentUs);
    noteBunch(nowUs, packets);
    if (mode_ == Mode::Startup) {
        const double product = rate() * (minRttUs_ + kHeldUs) / 1e6;
        // Doubling each round, up to three times the product measured so far (a round's rate is
        // an average over a round in which it grew), and through a relay the room for bunches.
        const double cap = std::max<double>(kInitialWindow, 3 * product + 16 + bunchRoom());
        double grown = static_cast<double>(window_) + packets;
        if (relayed_) {
            // Through a relay, at least twice the product over the round trip the leg shows (what
            // growing by every packet delivered gives where nothing is held): a leg that holds
            // everything behind a repair makes most round trips several times the shortest, so a
            // window grown only by what was delivered delivers no more per round than the first
            // round's rate (measured on a round trip nothing held) for rounds on end, and the
            // start-up took that for the path's and ended at a fraction of it.
            grown = std::max(grown, 2 * rate() * (roundTripUs() + kHeldUs) / 1e6);
        }
        window_ = static_cast<uint32_t>(std::min<double>({grown, cap, double{kMaxWindow}}));
    }
    if (newestSentUs == 0 || newestSentUs < roundStartUs_ || nowUs <= roundStartUs_)
        return;
    // A round ended: what it delivered over the longer of the times its packets took to be
    // acknowledged and to be sent (acknowledgements arriving in a burst do not make the path
    // look faster than this side sent).
    const uint64_t acked = nowUs - roundStartUs_;
    const uint64_t sent = newestSentUs > roundSentUs_ ? newestSentUs - roundSentUs_ : 0;
    // The packets' own samples when there are any: a round's total counts packets sent before
    // it (repairs, acknowledgements held back), which would make the path look faster.
    const double r = roundBest_ > 0 ? roundBest_
                                    : static_cast<double>(delivered_ - roundDelivered_) /
                                          static_cast<double>(std::max(acked, sent));
    roundBest_ = 0;
    if (!roundAppLimited_ || r * 1e6 >= rate()) {
        rounds_[roundIndex_] = r;
        roundIndex_ = (roundIndex_ + 1) % 10;
    }
    roundAppLimited_ = false;
    lastRoundMinRttUs_ = roundMinRttUs_;
    roundMinRttUs_ = 0;
    bunches_[bunchIndex_] = roundBunch_;
    bunchIndex_ = (bunchIndex_ + 1) % 10;
    roundBunch_ = 0;
    const uint64_t lostInRound = lost_ - roundLost_;
    const uint64_t deliveredInRound = delivered_ - roundDelivered_;
    roundStartUs_ = nowUs;
    roundDelivered_ = delivered_;
    roundLost_ = lost_;
    roundSentUs_ = newestSentUs_;
    if (mode_ == Mode::Startup) {
        const bool overflow =
            lostInRound >= 10 && lostInRound * 100 > (lostInRound + deliveredInRound) * 8;
        // Through a relay, a round that delivered less than the initial window tells nothing of
        // the path: behind a leg's repair most of its acknowledgements come with the next round,
        // and three such rounds in a row ended the start-up a few round trips in.
        if (rate() >= fullRate_ * 1.25) {
            fullRate_ = rate();
            flatRounds_ = 0;
        } else if (!relayed_ || deliveredInRound >= kInitialWindow) {
            ++flatRounds_;
        }
        if (overflow || flatRounds_ >= 3) {
            mode_ = Mode::Steady;
            cycleIndex_ = 1;  // drain what starting up queued first
        }
    } else if (mode_ == Mode::Steady) {
        cycleIndex_ = (cycleIndex_ + 1) % 8;
    }
    if (mode_ == Mode::Steady)
        setSteadyWindow();
    tick(nowUs);
}

void RdxPathWindow::tick(uint64_t nowUs) {
    if (mode_ == Mode::Steady && nowUs - minRttStampUs_ > kMinRttKeepUs) {
        mode_ = Mode::ProbeRtt;
        // Half the product in flight empties the queue in front of the bottleneck as surely as
        // four packets do, and keeps the path half busy meanwhile.
        window_ =
            static_cast<uint32_t>(std::max(double{kMinWindow}, 0.5 * rate() * minRttUs_ / 1e6));
        probeEndUs_ = nowUs + std::max<uint64_t>(kProbeRttUs, 2ull * minRttUs_);
        probeMinUs_ = 0;
    } else if (mode_ == Mode::ProbeRtt && nowUs >= probeEndUs_) {
        // Relayed: a longer round trip found now is the relay's standing queue (see the header).
        if (probeMinUs_ != 0 && (!relayed_ || probeMinUs_ < minRttUs_))
            minRttUs_ = probeMinUs_;
        minRttStampUs_ = nowUs;
        mode_ = Mode::Steady;
        setSteadyWindow();
    }
}
