/*
 * Drives Avahi's service browser and resolvers on a threaded poll and carries their results to the
 * delegate's queue. Avahi calls onBrowse and onResolve on the poll thread; these copy what they
 * need and post a closure, which runs later if the Impl still exists and is alive. A browse result
 * is reported only while the search number it was stamped with is current, a resolve only while
 * its id still stands in live. Public methods first change searchGen or live under mu, release it,
 * and then take the poll lock to free or create Avahi objects.
 */
#include "platform/net/BonjourBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

#include "platform/foundation/Log.h"

namespace plat {

// Builds for example "2/0/Printer/_http._tcp/local" from interface 2, protocol 0 and the three
// names. The text is used as given, so domains "local" and "local." make different keys.
std::string BonjourBrowser::Service::key() const {
    return std::to_string(interfaceIndex) + "/" + std::to_string(protocol) + "/" + name + "/" +
           type + "/" + domain;
}

// Lock order: avahi's poll lock, then mu. Avahi callbacks run on the poll thread with the poll
// lock held; they post to the queue and never call the delegate themselves.
struct BonjourBrowser::Impl : std::enable_shared_from_this<BonjourBrowser::Impl> {
    // Owns the resolver until whoever removes the entry frees it. The id is the one stored in live
    // for the same resolve.
    struct Pending {
        AvahiServiceResolver* resolver = nullptr;
        uint64_t id = 0;
    };

    Delegate delegate;
    DispatchQueue queue;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::map<std::string, Pending> resolving;  // under the poll lock
    std::mutex mu;                             // guards searchGen, nextId, live, alive
    uint64_t searchGen = 0;                    // advanced by every search and stop
    // Starts at 1, so onResolve can use 0 for "no matching resolve".
    uint64_t nextId = 1;
    // Whoever erases the entry here makes the report; an answer or time-out that finds its id gone
    // stays silent.
    std::map<std::string, uint64_t> live;  // resolves that may still report: key -> id
    bool alive = true;

    Impl(Delegate d, DispatchQueue q) : delegate(std::move(d)), queue(std::move(q)) {}

    void post(std::function<void(Impl&)> fn) {
        // A weak pointer, so queued closures do not keep a destroyed browser's Impl alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        queue.async([weak, fn = std::move(fn)] {
            if (auto self = weak.lock()) {
                {
                    // The lock ends before fn runs, because closures such as the one calling
                    // finishResolve take mu again and std::mutex is not recursive.
                    std::lock_guard lock(self->mu);
                    if (!self->alive)
                        return;
                }
                fn(*self);
            }
        });
    }

    static Service serviceOf(AvahiIfIndex iface, AvahiProtocol proto, const char* name,
                             const char* type, const char* domain) {
        // Null names become empty strings, since building a std::string from a null pointer is
        // undefined.
        Service s;
        s.name = name ? name : "";
        s.type = type ? type : "";
        s.domain = domain ? domain : "";
        s.interfaceIndex = iface;
        s.protocol = proto;
        return s;
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        uint64_t gen;
        {
            // The number is taken now and compared again on the queue: a service found during
            // search 3 and still queued when stop() makes it 4 is dropped.
            std::lock_guard lock(self->mu);
            gen = self->searchGen;
        }
        // The other browser events, such as the end of the cached entries, describe no service.
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) {
            return;
        }
        Service s = serviceOf(iface, proto, name, type, domain);
        bool found = event == AVAHI_BROWSER_NEW;
        self->post([s, gen, found](Impl& me) {
            {
                std::lock_guard lock(me.mu);
                if (me.searchGen != gen)
                    return;
            }
            auto& cb = found ? me.delegate.didFindService : me.delegate.didRemoveService;
            if (cb)
                cb(s, false);
        });
    }

    static void onResolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                          AvahiResolverEvent event, const char* name, const char* type,
                          const char* domain, const char* host, const AvahiAddress* address,
                          uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                          void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        Service s = serviceOf(iface, proto, name, type, domain);
        uint64_t id = 0;
        auto it = self->resolving.find(s.key());
        if (it != self->resolving.end() && it->second.resolver == r) {
            id = it->second.id;
            // The entry goes before its resolver is freed, all under the poll lock, because the
            // time-out, stopResolve, stop and the destructor free what they find in the map.
            self->resolving.erase(it);
        }
        avahi_service_resolver_free(r);
        if (id == 0) {
            return;
        }
        if (event != AVAHI_RESOLVER_FOUND) {
            self->post([s, id](Impl& me) { me.finishResolve(s, id, nullptr); });
            return;
        }
        // Avahi's strings, address and TXT list are valid only during this callback, so the result
        // is copied into a shared object that the queued closure keeps alive.
        auto res = std::make_shared<Resolved>();
        res->service = s;
        res->hostName = host ? host : "";
        res->port = port;
        if (address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            res->addresses.emplace_back(text);
            if (address->proto == AVAHI_PROTO_INET) {
                res->ipv4Addresses.emplace_back(text);
            }
        }
        for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
            char* key = nullptr;
            char* value = nullptr;
            size_t size = 0;
            // emplace keeps the first entry of a key: "path=/a" followed by "path=/b" leaves "/a",
            // and a bare "paper" gives an empty value. The size is passed along so that values may
            // contain zero bytes. Avahi allocates key and value, hence avahi_free below.
            if (avahi_string_list_get_pair(l, &key, &value, &size) == 0 && key) {
                res->txt.emplace(key, value ? std::string(value, size) : std::string());
            }
            avahi_free(key);
            avahi_free(value);
        }
        self->post([res, id](Impl& me) { me.finishResolve(res->service, id, res.get()); });
    }

    // On the queue: reports a resolve once, unless it was stopped or timed out before.
    void finishResolve(const Service& s, uint64_t id, const Resolved* res) {
        {
            // Checking and erasing under one lock lets only one of answer and time-out through.
            // The lock is released before the delegate is called, so the delegate may call
            // resolve() or stop() itself.
            std::lock_guard lock(mu);
            auto it = live.find(s.key());
            if (it == live.end() || it->second != id)
                return;
            live.erase(it);
        }
        if (res) {
            if (delegate.didResolveAddress)
                delegate.didResolveAddress(*res);
        } else if (delegate.didNotResolve) {
            delegate.didNotResolve(s);
        }
    }
};

BonjourBrowser::BonjourBrowser(Delegate delegate, DispatchQueue queue)
    : impl_(std::make_shared<Impl>(std::move(delegate), std::move(queue))) {
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll) {
        return;
    }
    int err = 0;
    // Without a no-fail flag this returns null at once when no daemon answers. The poll thread is
    // not running yet, so no poll lock is needed. With no poll the client stays null too, which is
    // why the other methods test only the client.
    impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll),
                                     static_cast<AvahiClientFlags>(0), nullptr, impl_.get(), &err);
    if (!impl_->client) {
        plat::logf("Bonjour: no Avahi daemon (%s); browsing finds nothing", avahi_strerror(err));
        return;
    }
    avahi_threaded_poll_start(impl_->poll);
}

BonjourBrowser::~BonjourBrowser() {
    {
        std::lock_guard lock(impl_->mu);
        // Closures already queued check this flag and return without calling the delegate.
        impl_->alive = false;
    }
    if (impl_->poll) {
        // Stopping waits for the poll thread, so no Avahi callback can touch the Impl afterwards.
        // Resolvers and browser must be freed before the client, because avahi_client_free also
        // frees whatever is still attached to it.
        avahi_threaded_poll_stop(impl_->poll);
        // The poll thread has ended: free the objects without its lock.
        for (auto& [k, p] : impl_->resolving)
            avahi_service_resolver_free(p.resolver);
        impl_->resolving.clear();
        if (impl_->browser)
            avahi_service_browser_free(impl_->browser);
        if (impl_->client)
            avahi_client_free(impl_->client);
        avahi_threaded_poll_free(impl_->poll);
    }
}

bool BonjourBrowser::daemonAvailable() const {
    return impl_->client != nullptr;
}

void BonjourBrowser::searchForServices(const std::string& type, const std::string& domain) {
    {
        std::lock_guard lock(impl_->mu);
        // Results of the previous search that are already queued can't be recalled by freeing its
        // browser; the new number and the emptied live map make them return unreported.
        ++impl_->searchGen;
        impl_->live.clear();
    }
    if (!impl_->client) {
        return;
    }
    avahi_threaded_poll_lock(impl_->poll);
    for (auto& [k, p] : impl_->resolving)
        avahi_service_resolver_free(p.resolver);
    impl_->resolving.clear();
    if (impl_->browser)
        avahi_service_browser_free(impl_->browser);
    // One trailing dot is cut, so "local." is browsed as "local". An empty domain, or just ".",
    // becomes null, which asks Avahi for its default domain.
    std::string dom = domain;
    if (!dom.empty() && dom.back() == '.')
        dom.pop_back();
    impl_->browser =
        avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                  dom.empty() ? nullptr : dom.c_str(),
                                  static_cast<AvahiLookupFlags>(0), &Impl::onBrowse, impl_.get());
    avahi_threaded_poll_unlock(impl_->poll);
}

void BonjourBrowser::stop() {
    bool wasRunning = false;
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->searchGen;
        impl_->live.clear();
    }
    if (impl_->client) {
        avahi_threaded_poll_lock(impl_->poll);
        for (auto& [k, p] : impl_->resolving)
            avahi_service_resolver_free(p.resolver);
        impl_->resolving.clear();
        if (impl_->browser) {
            avahi_service_browser_free(impl_->browser);
            impl_->browser = nullptr;
            wasRunning = true;
        }
        avahi_threaded_poll_unlock(impl_->poll);
    }
    // Posted without a search number, since stop() has just advanced it. A second stop() finds no
    // browser and reports nothing.
    if (wasRunning) {
        impl_->post([](Impl& me) {
            if (me.delegate.didStopSearch)
                me.delegate.didStopSearch();
        });
    }
}

void BonjourBrowser::resolve(const Service& service, double timeoutSeconds) {
    uint64_t id;
    {
        std::lock_guard lock(impl_->mu);
        id = impl_->nextId++;
        // A newer resolve of the same service takes over the key: if id 5 replaces id 4, the timer
        // and any queued answer of 4 find 5 and do nothing.
        impl_->live[service.key()] = id;
    }
    bool started = false;
    if (impl_->client) {
        avahi_threaded_poll_lock(impl_->poll);
        auto old = impl_->resolving.find(service.key());
        if (old != impl_->resolving.end()) {
            avahi_service_resolver_free(old->second.resolver);
            impl_->resolving.erase(old);
        }
        AvahiServiceResolver* r = avahi_service_resolver_new(
            impl_->client, service.interfaceIndex, service.protocol, service.name.c_str(),
            service.type.c_str(), service.domain.c_str(), AVAHI_PROTO_INET,
            static_cast<AvahiLookupFlags>(0), &Impl::onResolve, impl_.get());
        if (r) {
            // Stored before the poll lock is released, so onResolve can't run until the map holds
            // the resolver and its id.
            impl_->resolving[service.key()] = Impl::Pending{r, id};
            started = true;
        }
        avahi_threaded_poll_unlock(impl_->poll);
    }
    if (!started) {
        // Even an immediate failure goes through the queue, so didNotResolve never runs inside
        // resolve().
        impl_->post([service, id](Impl& me) { me.finishResolve(service, id, nullptr); });
        return;
    }
    std::weak_ptr<Impl> weak = impl_;
    // This timer is not cancelled when an answer comes; it then finds its id missing from live and
    // returns.
    impl_->queue.after(timeoutSeconds, [weak, service, id] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            // mu must be released before the poll lock is taken below: onBrowse takes mu while
            // holding the poll lock, and the opposite order could deadlock.
            std::lock_guard lock(self->mu);
            if (!self->alive)
                return;
            auto it = self->live.find(service.key());
            if (it == self->live.end() || it->second != id)
                return;
        }
        // Time is up: drop the resolver (on the poll thread's lock) and report.
        if (self->client) {
            avahi_threaded_poll_lock(self->poll);
            auto it = self->resolving.find(service.key());
            if (it != self->resolving.end() && it->second.id == id) {
                avahi_service_resolver_free(it->second.resolver);
                self->resolving.erase(it);
            }
            avahi_threaded_poll_unlock(self->poll);
        }
        // finishResolve checks the id again, because an answer may have been reported since the
        // check above.
        self->finishResolve(service, id, nullptr);
    });
}

void BonjourBrowser::stopResolve(const Service& service) {
    {
        std::lock_guard lock(impl_->mu);
        // Erased first, so an answer already waiting on the queue is dropped by finishResolve.
        impl_->live.erase(service.key());
    }
    if (!impl_->client) {
        return;
    }
    avahi_threaded_poll_lock(impl_->poll);
    auto it = impl_->resolving.find(service.key());
    if (it != impl_->resolving.end()) {
        avahi_service_resolver_free(it->second.resolver);
        impl_->resolving.erase(it);
    }
    avahi_threaded_poll_unlock(impl_->poll);
}

}  // namespace plat
