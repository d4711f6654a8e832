/*
 * Maps each connection type bit to a maker that builds its path object. The table starts with
 * makers for 1, 2, 4 and 8, and RegisterPathMaker can replace or remove them. The factory from
 * Default consults the table on each call, so even a factory handed out earlier sees later
 * changes.
 */
#include "ConnPathFactory.h"

#include <map>
#include <mutex>

#include "DirectConnection.h"
#include "STUNTCPEx.h"
#include "STUNUDP.h"
#include "TcpRelayConnection.h"

namespace {

std::mutex g_lock;

// Callers must hold g_lock while they use the returned reference.
std::map<int, ConnPathFactory::PathMaker>& makers() {
    static std::map<int, ConnPathFactory::PathMaker> table = {
        {1,
         [](uv_loop_t* loop, ConnTunnelBase* owner) -> std::unique_ptr<ConnTunnelPath> {
             return std::make_unique<CDirectConnection>(loop, owner);
         }},
        {2,
         [](uv_loop_t* loop, ConnTunnelBase* owner) -> std::unique_ptr<ConnTunnelPath> {
             return std::make_unique<CSTUNTCPEx>(loop, owner);
         }},
        {4,
         [](uv_loop_t* loop, ConnTunnelBase* owner) -> std::unique_ptr<ConnTunnelPath> {
             return std::make_unique<CSTUNUDP>(loop, owner);
         }},
        {8,
         [](uv_loop_t* loop, ConnTunnelBase*) -> std::unique_ptr<ConnTunnelPath> {
             // The relay path is the only built-in one made without the owner.
             return std::make_unique<CTcpRelayConnection>(loop);
         }},
    };
    return table;
}

}  // namespace

namespace ConnPathFactory {

void RegisterPathMaker(int typeBit, PathMaker maker) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (maker) {
        makers()[typeBit] = std::move(maker);
    } else {
        makers().erase(typeBit);
    }
}

ConnTunnelPathFactory Default() {
    return
        [](uv_loop_t* loop, ConnTunnelBase* owner, int typeBit) -> std::unique_ptr<ConnTunnelPath> {
            // The maker is copied under the lock and run after its release, so a maker may itself
            // call RegisterPathMaker without deadlocking on the non-recursive mutex.
            PathMaker maker;
            {
                std::lock_guard<std::mutex> lock(g_lock);
                auto it = makers().find(typeBit);
                if (it != makers().end()) {
                    maker = it->second;
                }
            }
            // The lookup is exact: a combined mask such as 3 finds no built-in maker and gives
            // null.
            return maker ? maker(loop, owner) : nullptr;
        };
}

}  // namespace ConnPathFactory
