/*
 * Asks logind over D-Bus to power the machine off and reports the outcome later. powerOff()
 * refuses in a virtual context; otherwise it queues a job in which callPowerOff() blocks on the
 * connection and the reply. The resulting Status is logged there, then passed to the caller's
 * callback on the main queue. Each call opens a private connection, closed again on every return
 * path.
 */
#include "platform/system/LogindSystemShutdown.h"

#include <dbus/dbus.h>

#include <memory>
#include <optional>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

namespace plat {
namespace {

constexpr const char* kDomain = "org.freedesktop.DBus";
constexpr int kAnswerTimeoutMs = 25000;

// libdbus requires a private connection to be closed before its last reference is dropped.
struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A D-Bus error as ours, or nothing when none is set.
std::optional<Error> failure(DBusError& err, const char* what) {
    if (!dbus_error_is_set(&err)) {
        return std::nullopt;
    }
    Error e(kDomain, -1,
            std::string(what) + ": " + (err.name ? err.name : "") + ": " +
                (err.message ? err.message : ""));
    // Freed only after its texts were copied into e. Freeing also resets err, so it can serve the
    // next call.
    dbus_error_free(&err);
    return e;
}

}  // namespace

LogindSystemShutdown::LogindSystemShutdown(std::string busAddress)
    : busAddress_(std::move(busAddress)) {}

void LogindSystemShutdown::powerOff(Answer answered) {
    // Taken before the hop to the worker queue, so that the answer returns to the context that
    // asked.
    const DispatchQueue main = mainQueue();
    if (AppContext::current().mode() == AppContext::Mode::Virtual) {
        log("the real shut-down was reached in a test context; refused");
        if (answered) {
            main.async([answered = std::move(answered)] {
                answered(Error(kPOSIXErrorDomain, 1, "real shut-down in a test context"));
            });
        }
        return;
    }
    // Static, so all instances share one serial queue and their requests run one after another.
    static const DispatchQueue queue("plat.system.shutdown");
    // The address is copied, so the job does not depend on this object staying alive.
    queue.async([address = busAddress_, main, answered = std::move(answered)]() mutable {
        Status st = callPowerOff(address, kAnswerTimeoutMs);
        if (st) {
            log("shut-down: logind accepted the request to power off");
        } else {
            log("shut-down refused: " + st.error().describe());
        }
        if (answered) {
            main.async([answered = std::move(answered), st = std::move(st)] { answered(st); });
        }
    });
}

Status LogindSystemShutdown::callPowerOff(const std::string& busAddress, int timeoutMs) {
    DBusError err;
    dbus_error_init(&err);
    Connection conn;
    if (busAddress.empty()) {
        conn.reset(dbus_bus_get_private(DBUS_BUS_SYSTEM, &err));
    } else {
        conn.reset(dbus_connection_open_private(busAddress.c_str(), &err));
        // Opening by address does not register with the bus, as dbus_bus_get_private() does. When
        // registering fails, err stays set and is reported below.
        if (conn && !dbus_bus_register(conn.get(), &err)) {
            conn.reset();
        }
    }
    if (auto e = failure(err, "system bus")) {
        return *e;
    }
    if (!conn) {
        return Error(kDomain, -1, "system bus: no connection");
    }
    // A private connection must not end the process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);

    Message call(dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PowerOff"));
    if (!call) {
        return Error(kDomain, -1, "out of memory");
    }
    dbus_bool_t interactive = FALSE;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_BOOLEAN, &interactive, DBUS_TYPE_INVALID)) {
        return Error(kDomain, -1, "out of memory");
    }
    // An error reply or a timeout gives a null reply with err set.
    Message reply(
        dbus_connection_send_with_reply_and_block(conn.get(), call.get(), timeoutMs, &err));
    if (auto e = failure(err, "PowerOff")) {
        return *e;
    }
    if (!reply) {
        return Error(kDomain, -1, "PowerOff: no answer");
    }
    // logind has answered without an error; the power-off itself is not awaited.
    return Status::success();
}

}  // namespace plat
