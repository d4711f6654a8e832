// Arbitrary text as a configuration document of either role and as a rendezvous reply.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Config.h"
#include "DrmCrypto.h"
#include "JsonText.h"
#include "cURL.h"

// Feeds the same input bytes to the rendezvous reply parser and, when they parse as JSON, to both
// configuration readers, aborting when a result breaks its contract. What the readers stored is
// checked through the getters, with zero taken as not set. The reset at the end keeps one input's
// settings from reaching the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string reply = cURL::ParseRelayServerReply(text);
    if (!reply.empty()) {
        // "tat,relay,errno" with a numeric error number.
        const size_t last = reply.rfind(',');
        // For "a,b," the last comma is at 3 and the size is 4, so 3 + 1 >= 4 aborts on an empty
        // last field.
        if (last == std::string::npos || last + 1 >= reply.size())
            std::abort();
    }

    Json::Value root;
    if (ParseJsonText(text, root)) {
        Config::Client::parseJSONObject(root);
        if (Config::Host::parseJSONObject(root)) {
            long long g = 0, p = 0, a = 0;
            Config::Host::GetFixedKey(g, p, a);
            if ((g != 0 || p != 0) && !CDrmCrypto::IsValidFixedPair(g, p))
                std::abort();
            if (a != 0 && !CDrmCrypto::IsValidFixedSecret(a))
                std::abort();
        }
        const long long b = Config::Client::GetInt64b();
        if (b != 0 && !CDrmCrypto::IsValidFixedSecret(b))
            std::abort();
    }
    Config::ResetForTesting();
    return 0;
}
