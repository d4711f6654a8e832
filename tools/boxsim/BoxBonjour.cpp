/*
 * Announces an HTTP service on the local network through the Avahi client library. The constructor
 * just stores the values; start() makes the poll and the client, whose state callback then runs
 * publish() to fill and commit the entry group. The group's callback sets an atomic flag, which
 * established() can read from another thread. Callbacks hold a raw Impl pointer, so the destructor
 * stops the poll thread before it frees anything.
 */
#include "tools/boxsim/BoxBonjour.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>

namespace boxsim {

struct BoxBonjour::Impl {
    std::string name;
    int port = 0;
    std::string txt;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::atomic<bool> established{false};

    // On the poll thread (or before it runs).
    void publish(AvahiClient* c) {
        if (!group) {
            group = avahi_entry_group_new(c, &Impl::onGroup, this);
            if (!group)
                return;
        }
        // The running state can be reported more than once; a group that already holds the service
        // is left alone.
        if (!avahi_entry_group_is_empty(group))
            return;
        std::string entry = "TXT=" + txt;
        AvahiStringList* l = avahi_string_list_add_arbitrary(
            nullptr, reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
        avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
            name.c_str(), "_http._tcp", nullptr, nullptr, static_cast<uint16_t>(port), l);
        avahi_string_list_free(l);
        // Nothing is announced until the commit; the daemon's answer arrives later in onGroup.
        avahi_entry_group_commit(group);
    }
    static void onGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            self->established = true;
    }
    static void onClient(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (state == AVAHI_CLIENT_S_RUNNING)
            self->publish(c);
    }
};

BoxBonjour::BoxBonjour(std::string name, int port, std::string txtValue)
    : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->port = port;
    impl_->txt = std::move(txtValue);
}

BoxBonjour::~BoxBonjour() {
    if (impl_->poll) {
        avahi_threaded_poll_stop(impl_->poll);
        // The group goes first, because freeing the client also frees the groups that belong to
        // it.
        if (impl_->group)
            avahi_entry_group_free(impl_->group);
        if (impl_->client)
            avahi_client_free(impl_->client);
        avahi_threaded_poll_free(impl_->poll);
    }
}

bool BoxBonjour::start(std::string* error) {
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll) {
        if (error)
            *error = "avahi poll";
        return false;
    }
    int err = 0;
    // The callback can run inside this call, before impl_->client is set, which is why publish()
    // uses the client it is handed. On failure the poll is left for the destructor to free.
    impl_->client =
        avahi_client_new(avahi_threaded_poll_get(impl_->poll), static_cast<AvahiClientFlags>(0),
                         &Impl::onClient, impl_.get(), &err);
    if (!impl_->client) {
        if (error)
            *error = std::string("avahi: ") + avahi_strerror(err);
        return false;
    }
    avahi_threaded_poll_start(impl_->poll);
    return true;
}

bool BoxBonjour::established() const {
    return impl_->established.load();
}

}  // namespace boxsim
