/*
 * Sends notifications to the desktop's D-Bus service and remembers the number it gave each one.
 * present() sends the stored number, or 0 for a new identifier, and the reply stores the number
 * that a later present() or withdraw() uses. Replies arrive through the event loop, so their
 * handler holds the shared State weakly and drops a reply that comes after the presenter is gone.
 */
#include "platform/ui/DesktopNotificationPresenter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <map>

#include "platform/foundation/Log.h"

namespace plat::ui {

namespace {
const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
const char* kInterface = "org.freedesktop.Notifications";
std::atomic<int> gConnections{0};
}  // namespace

struct DesktopNotificationPresenter::State {
    QDBusConnection bus{QString()};
    QString ownName;                  // a private connection's name, to disconnect it
    std::map<std::string, uint> ids;  // identifier -> the desktop's id
    // Shared by both failures, a missing bus and an error reply, so one presenter logs at most one
    // of them.
    bool toldMissing = false;
};

DesktopNotificationPresenter::DesktopNotificationPresenter(const std::string& busAddress)
    : state_(std::make_shared<State>()) {
    if (busAddress.empty()) {
        state_->bus = QDBusConnection::sessionBus();
        return;
    }
    // The counter keeps names distinct, because Qt returns the existing connection when a name is
    // used again.
    state_->ownName = QStringLiteral("velbox-notifications-%1").arg(++gConnections);
    state_->bus =
        QDBusConnection::connectToBus(QString::fromStdString(busAddress), state_->ownName);
}

DesktopNotificationPresenter::~DesktopNotificationPresenter() {
    // The session bus connection is shared by the whole process and must stay open; only a private
    // one has a name here.
    if (!state_->ownName.isEmpty()) {
        QDBusConnection::disconnectFromBus(state_->ownName);
    }
}

void DesktopNotificationPresenter::present(const UserNotification& n) {
    if (!state_->bus.isConnected()) {
        if (!state_->toldMissing) {
            state_->toldMissing = true;
            log("desktop notifications: no D-Bus session; \"" + n.title + "\" is not shown");
        }
        return;
    }
    QString body = QString::fromStdString(n.subtitle);
    if (!n.informativeText.empty()) {
        // Subtitle "A" and text "B" give two lines; without a subtitle there is no leading line
        // break.
        body += (body.isEmpty() ? "" : "\n") + QString::fromStdString(n.informativeText).trimmed();
    }
    const auto known = state_->ids.find(n.identifier);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // QtDBus derives the call's signature from the C++ types, so the uint and int conversions must
    // stay.
    call << QStringLiteral("VelBox") << uint(known == state_->ids.end() ? 0 : known->second)
         << QString() << QString::fromStdString(n.title) << body << QStringList() << QVariantMap()
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(state_->bus.asyncCall(call));
    std::weak_ptr<State> weak = state_;
    const std::string identifier = n.identifier;
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [weak, identifier](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<uint> reply = *w;
            // The watcher has no parent, so it must free itself, also when the presenter is gone.
            w->deleteLater();
            auto state = weak.lock();
            if (!state) {
                return;
            }
            if (reply.isError()) {
                if (!state->toldMissing) {
                    state->toldMissing = true;
                    log("desktop notifications: " + reply.error().message().toStdString());
                }
                return;
            }
            state->ids[identifier] = reply.value();
        });
}

void DesktopNotificationPresenter::withdraw(const std::string& identifier) {
    auto it = state_->ids.find(identifier);
    if (it == state_->ids.end() || !state_->bus.isConnected()) {
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
    call << it->second;
    state_->bus.asyncCall(call);
    // Forgotten after use, so presenting the identifier again sends 0 and opens a new
    // notification.
    state_->ids.erase(it);
}

}  // namespace plat::ui
