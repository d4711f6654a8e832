// libFuzzer target: payloads of any length for the records the sessions and the direct path
// read from the network: 104 (server list), 120 / 121 (NIC records), 106 (connect request and
// notice) and 204 / 205 (direct-path address lists). The first input byte picks the record;
// the rest is the payload. Everything must be read within the payload and its fields.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BasePacket.h"
#include "ConnClient.h"
#include "ConnControlRecords.h"
#include "ConnHost.h"
#include "ConnInstanceParam.h"
#include "ConnUtils.h"
#include "DirectConnection.h"
#include "NetworkUtil.h"
#include "UVUtils.h"

namespace {

CConnInstanceParam session() {
    CConnInstanceParam p;
    p.SetConnClientParam("SID", "SID_ctok_T#001", "10.0.0.1", 443, "10.0.0.2", 443);
    return p;
}

// One loop for the direct path's handling; no local address, so no dial is made.
uv_loop_t* loop() {
    static uv_loop_t* instance = [] {
        NetworkUtil::SetLocalAddressSource([] { return std::vector<std::string>{}; });
        auto* l = new uv_loop_t;
        uv_loop_init(l);
        return l;
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const char* payload = reinterpret_cast<const char*>(data + 1);
    const int length = static_cast<int>(size - 1);
    switch (data[0] % 6) {
        case 0: {  // 104
            CP2PProxyInstanceParam out;
            CConnClient::ParseServerList(payload, length, session(), out);
            break;
        }
        case 1:    // 120
        case 2: {  // 121
            CONN_NIC_STRUCT nic;
            if (ConnControlRecords::ReadNic(payload, length, nic)) {
                volatile size_t n = CConnUtils::GetFieldString(nic.sessionId).size() +
                                    CConnUtils::GetFieldString(nic.connectionId).size();
                (void)n;
            }
            break;
        }
        case 3: {  // 106, both forms
            CP2PProxyInstanceParam out;
            std::string id;
            CConnHost::ParseConnNotice(payload, length, session(), out, id);
            CONN_HOST_REQ_STRUCT req;
            if (ConnControlRecords::ReadHostReq(payload, length, req)) {
                volatile size_t n = CConnUtils::GetFieldString(req.connClientId).size() +
                                    CConnUtils::GetFieldString(req.relayIp).size();
                (void)n;
            }
            break;
        }
        default: {  // 204, 205
            const int command = data[0] % 6 == 4 ? CDirectConnection::CMD_CONN_DIR_CONN_FORWARD
                                                 : CDirectConnection::CMD_CONN_DIR_CONN_RSP;
            {
                CDirectConnection path(loop(), nullptr);
                CBasePacket packet(command, length, payload);
                path.HandleDirConnPacket(packet, command);
            }
            uv_run(loop(), UV_RUN_NOWAIT);  // frees the closed handles
            break;
        }
    }
    return 0;
}
