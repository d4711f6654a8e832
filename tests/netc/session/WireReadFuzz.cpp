// libFuzzer target: every reader of received bodies on arbitrary bytes. Byte 0 chooses the header
// flags the session-data reader sees; the rest is the body, handed to each reader at its own
// exact size (a copy of exactly that many bytes, so a read past it is caught).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netc/Src/NETC/NetcWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace netc;
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    const std::vector<uint8_t> body(data + 1, data + size);
    const uint8_t* b = body.data();
    const size_t n = body.size();
    size_t seen = 0;  // uses what each reader returns, so none is optimised away
    seen += parseUidBody(b, n).has_value();
    seen += parseHelloAnswer(b, n)->hasAddress;
    for (auto parse :
         {parseDeviceQueryAnswerOld, parseDeviceQueryAnswer2, parseDeviceQueryAnswerTlv}) {
        if (const auto m = parse(b, n)) {
            for (size_t i = 0; i < m->servers.count; ++i) {
                seen += m->servers.at(i)[15];
            }
            for (const auto& f : m->features) {
                seen += f.data[f.length - 1];
            }
        }
    }
    seen += parsePreCheckAnswer(b, n).has_value();
    seen += parsePreCheckRefusal(b, n).has_value();
    seen += parseRelayConnectAnswer(b, n).has_value();
    seen += parseCandidateValue(b, n).has_value();
    seen += parseRelayReady(b, n).has_value();
    seen += parsePunchTo(b, n).has_value();
    seen += parseTimeProbe(b, n).has_value();
    seen += parseLoginAnswer(b, n).has_value();
    seen += parseSessionRequest(b, n).has_value();
    if (const auto d = parseDataIdentity(flags, b, n); d && d->payloadOffset > n) {
        __builtin_trap();  // a payload offset past the body
    }
    seen += parseBodyId(b, n)->whole;
    seen += parseProbe(b, n)->shortForm;
    seen += parseLanSearch(b, n)->hasGroup;
    seen += parseLanAnswer(b, n)->name[128] != 0 ? 1 : 0;  // always NUL-terminated
    seen += parseCapabilityQuery(b, n).has_value();
    seen += parseCapabilityAnswer(b, n).has_value();
    if (parseLanAnswer(b, n)->name[128] != 0) {
        __builtin_trap();
    }
    return seen > 0 ? 0 : 0;
}
