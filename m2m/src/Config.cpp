/*
 * Keeps the process-wide settings and fills them from a role's JSON file, rewriting a file it
 * cannot use. ParseConfigureFile reads and parses the text, then applyDocument hands it to the
 * Host or Client parser; when either step fails, the default document is written and applied
 * instead. The parsers turn texts into integers, replace unusable key values by 0 and store the
 * rest under g_lock. The path mask is kept apart in atomics, and a mask set by the application
 * wins over the files.
 */
#include "Config.h"

#include <json/value.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "DrmCrypto.h"
#include "JsonText.h"
#include "SecureRandom.h"
#include "Utils.h"
#include "WriteLog.h"

namespace {

// Text of exactly 1048576 bytes is still parsed; one byte more is refused.
constexpr size_t kMaxFileBytes = 1024 * 1024;
constexpr int kDefaultMask = 15;

std::atomic<int> g_mask{kDefaultMask};
// Once true, only ResetForTesting makes it false again, so later files cannot change the mask.
std::atomic<bool> g_maskSetByApplication{false};

std::mutex g_lock;  // guards the values below
long long g_G = 0;
long long g_P = 0;
long long g_a = 0;
long long g_b = 0;
std::string g_token;

// The text of a configuration value: strings as they are, numbers and booleans as jsoncpp
// writes them. False for a missing value (absent, null, empty array or object) and for arrays
// and objects, which have no text.
bool textOf(const Json::Value& section, const char* key, std::string& out) {
    if (!section.isObject() || !section.isMember(key)) {
        return false;
    }
    const Json::Value& v = section[key];
    // empty() is true for null and for arrays and objects without elements, but not for a string:
    // "" passes and yields an empty text.
    if (v.empty() || v.isArray() || v.isObject()) {
        return false;
    }
    out = v.asString();
    return true;
}

const Json::Value& proxySection(const Json::Value& document) {
    // A static null value, so the reference returned stays valid; textOf then reports each key as
    // missing.
    static const Json::Value none;
    if (!document.isObject() || !document.isMember("P2PProxy")) {
        return none;
    }
    return document["P2PProxy"];
}

void applyFileMask(const std::string& text) {
    if (!g_maskSetByApplication.load()) {
        g_mask.store(CUtils::StringHelper::StringToInt(text));
    }
}

bool parseText(const std::string& text, Json::Value& root) {
    if (text.empty() || text.size() > kMaxFileBytes) {
        return false;
    }
    return ParseJsonText(text, root);
}

bool applyDocument(const Json::Value& root, bool client) {
    return client ? Config::Client::parseJSONObject(root) : Config::Host::parseJSONObject(root);
}

}  // namespace

int Config::GetP2PConnectionTypeConfig() {
    return g_mask.load();
}

bool Config::SetP2PConnectionTypeConfig(int mask) {
    // As unsigned, -1 becomes 4294967295, so one comparison refuses negative masks too.
    if (static_cast<unsigned int>(mask) > 15u) {
        return false;
    }
    g_mask.store(mask);
    g_maskSetByApplication.store(true);
    return true;
}

bool Config::Host::parseJSONObject(const Json::Value& document) {
    const Json::Value& section = proxySection(document);
    std::string g, p, a, mask;
    // All four texts are read before anything is stored, which is what lets a refusal leave the
    // settings as they were.
    if (!textOf(section, "G", g) || !textOf(section, "P", p) || !textOf(section, "a", a) ||
        !textOf(section, "P2PConnectionTypeConfig", mask)) {
        return false;
    }
    long long G = CUtils::StringHelper::StrToINT64(g);
    long long P = CUtils::StringHelper::StrToINT64(p);
    long long A = CUtils::StringHelper::StrToINT64(a);
    // 0 means "pick at random"; so does a value the key exchange cannot use.
    if ((G != 0 || P != 0) && !CDrmCrypto::IsValidFixedPair(G, P)) {
        WriteLog(1, "[Config][Host] fixed G=%lld P=%lld out of range, using random ones", G, P);
        G = P = 0;
    }
    if (A != 0 && !CDrmCrypto::IsValidFixedSecret(A)) {
        WriteLog(1, "[Config][Host] fixed a out of range, using a random one");
        A = 0;
    }
    {
        // One lock for all three keeps GetFixedKey from returning G of one file with P of another.
        std::lock_guard<std::mutex> lock(g_lock);
        g_G = G;
        g_P = P;
        g_a = A;
    }
    applyFileMask(mask);
    return true;
}

void Config::Host::GetFixedKey(long long& G, long long& P, long long& a) {
    std::lock_guard<std::mutex> lock(g_lock);
    G = g_G;
    P = g_P;
    a = g_a;
}

bool Config::Client::parseJSONObject(const Json::Value& document) {
    std::string token;
    if (!textOf(document, "ConnClient", token)) {
        token.clear();
    }
    {
        // Stored before b and the mask are checked, so the token changes even when this returns
        // false.
        std::lock_guard<std::mutex> lock(g_lock);
        g_token = token;
    }
    const Json::Value& section = proxySection(document);
    std::string b, mask;
    if (!textOf(section, "b", b) || !textOf(section, "P2PConnectionTypeConfig", mask)) {
        return false;
    }
    long long B = CUtils::StringHelper::StrToINT64(b);
    if (B != 0 && !CDrmCrypto::IsValidFixedSecret(B)) {
        WriteLog(1, "[Config][Client] fixed b out of range, using a random one");
        B = 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_b = B;
    }
    applyFileMask(mask);
    return true;
}

std::string Config::Client::GetConnClientToken() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_token;
}

long long Config::Client::GetInt64b() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_b;
}

std::string Config::Client::NewConnClientToken() {
    std::string token(36, '-');
    for (size_t i = 0; i < token.size(); ++i) {
        // These positions keep the dash from the fill, giving groups of 8, 4, 4, 4 and 12
        // characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            continue;
        }
        token[i] = static_cast<char>('A' + SecureRandomBelow(26));
    }
    return token;
}

std::string Config::CreateDefaultConfigureFile(const std::string& filePath, bool client) {
    std::remove(filePath.c_str());
    Json::Value proxy(Json::objectValue);
    proxy["P2PConnectionTypeConfig"] = "15";
    Json::Value root(Json::objectValue);
    if (client) {
        proxy["b"] = "0";
        root["ConnClient"] = Client::NewConnClientToken();
    } else {
        proxy["G"] = "0";
        proxy["P"] = "0";
        proxy["a"] = "0";
    }
    root["P2PProxy"] = proxy;
    const std::string text = root.toStyledString();
    CUtils::FS::writeFile(filePath, text);
    // The text is returned as well, so ParseConfigureFile can apply the defaults without reading
    // the file back.
    return text;
}

bool Config::ParseConfigureFile(const std::string& filePath, bool client) {
    std::string text = CUtils::FS::readFile(filePath);
    WriteLog(3, "[ConnInvoker][%d] param=%s\n", 130,
             text.size() > kMaxFileBytes ? "(too long)" : text.c_str());
    Json::Value root;
    if (!parseText(text, root)) {
        text = CreateDefaultConfigureFile(filePath, client);
        // Clears what a failed parse may have left behind.
        root = Json::Value();
        parseText(text, root);
    }
    // Valid JSON can still lack a key: {} parses, yet is refused here. A client file refused for a
    // missing b also gets a new ConnClient token with the defaults.
    if (!applyDocument(root, client)) {
        text = CreateDefaultConfigureFile(filePath, client);
        root = Json::Value();
        parseText(text, root);
        applyDocument(root, client);
    }
    return true;
}

void Config::ResetForTesting() {
    g_mask.store(kDefaultMask);
    g_maskSetByApplication.store(false);
    std::lock_guard<std::mutex> lock(g_lock);
    g_G = g_P = g_a = g_b = 0;
    g_token.clear();
}
