// Scrambling and unscrambling one NETC message: a whole 1,416-byte message (the largest), and the
// same message with the partial flag (header and first 48 body bytes scrambled, the rest copied),
// as netc_SendMessage and the receive paths do it; and a message of 64 bytes scrambled whole.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "netc/Include/netc_message.h"

namespace {

std::vector<uint8_t> message() {
    std::vector<uint8_t> m(NETC_MAX_MESSAGE);
    for (size_t i = 0; i < m.size(); ++i) {
        m[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return m;
}

void scrambleMessage(benchmark::State& state) {
    const auto span = static_cast<uint16_t>(state.range(0));
    const std::vector<uint8_t> in = message();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        _NETC_Scramble(in.data(), out.data(), NETC_MAX_MESSAGE, span);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * NETC_MAX_MESSAGE);
}

// A message of exactly the partial span (header and 48 body bytes), scrambled whole.
void scrambleShortMessage(benchmark::State& state) {
    const auto length = static_cast<uint16_t>(state.range(0));
    const std::vector<uint8_t> in = message();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        _NETC_Scramble(in.data(), out.data(), length, length);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void unscrambleMessage(benchmark::State& state) {
    const auto span = static_cast<uint16_t>(state.range(0));
    const std::vector<uint8_t> in = message();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        // As the receive paths do: the header alone, then the body.
        _NETC_Unscramble(in.data(), out.data(), NETC_HEADER_SIZE, NETC_HEADER_SIZE);
        _NETC_Unscramble(in.data() + NETC_HEADER_SIZE, out.data() + NETC_HEADER_SIZE, NETC_MAX_BODY,
                         span == NETC_PARTIAL_SPAN ? NETC_PARTIAL_BODY_SPAN : NETC_MAX_BODY);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * NETC_MAX_MESSAGE);
}

}  // namespace

BENCHMARK(scrambleMessage)->Arg(NETC_MAX_MESSAGE)->Arg(NETC_PARTIAL_SPAN);
BENCHMARK(scrambleShortMessage)->Arg(NETC_PARTIAL_SPAN);
BENCHMARK(unscrambleMessage)->Arg(NETC_MAX_MESSAGE)->Arg(NETC_PARTIAL_SPAN);

BENCHMARK_MAIN();
