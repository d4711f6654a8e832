/*
 * Watches one folder through inotify and hands its changes, merged, to a handler on a queue.
 * start() creates the descriptor on the caller's thread and passes it to the IO loop, where
 * openOnLoop polls it. Each wake-up drains the descriptor in readEvents, add merges the result
 * into one pending event, and deliver takes that event on the queue. Cancelling, or the folder
 * going away, leads to closeOnLoop on the loop thread. A watcher serves one successful start.
 */
#include "platform/net/FileWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <mutex>

#include "platform/foundation/Log.h"

namespace plat {

// The watch on the IO loop: the inotify descriptor, its uv_poll, and the event being gathered
// for the queue. The poll's close callback frees the descriptor and lets go of the Core.
struct FileWatcher::Core : std::enable_shared_from_this<FileWatcher::Core> {
    Core(DispatchQueue q, IoLoop& l) : queue(std::move(q)), loop(l) {}

    const DispatchQueue queue;
    IoLoop& loop;
    // Cleared by cancel() on the caller's thread and read on both the loop and the queue, hence
    // atomic.
    std::atomic<bool> alive{true};
    Handler handler;  // set once by start(), before the loop sees the watch

    std::mutex mu;  // guards pending and posted
    Event pending;
    bool posted = false;

    // Loop thread only (after start()).
    int fd = -1;
    uv_poll_t* poll = nullptr;
    // Keeps the Core alive while the poll handle holds a raw pointer to it; the close callback
    // breaks the cycle.
    std::shared_ptr<Core> self;
    uint64_t closerKey = 0;
    bool closed = false;

    void openOnLoop() {
        // A cancel() that came before the loop got here leaves no poll to close, so the descriptor
        // is closed directly.
        if (!alive || closed) {
            ::close(fd);
            fd = -1;
            return;
        }
        poll = new uv_poll_t;
        if (uv_poll_init(loop.uv(), poll, fd) != 0) {
            delete poll;
            poll = nullptr;
            ::close(fd);
            fd = -1;
            log("FileWatcher: cannot poll the inotify descriptor");
            return;
        }
        poll->data = this;
        self = shared_from_this();
        closerKey = loop.addCloser([this] { closeOnLoop(); });
        uv_poll_start(poll, UV_READABLE, [](uv_poll_t* p, int status, int) {
            auto* c = static_cast<Core*>(p->data);
            if (status < 0) {
                c->closeOnLoop();
            } else {
                c->readEvents();
            }
        });
    }

    void readEvents() {
        alignas(inotify_event) char buf[64 * 1024];
        unsigned changes = 0;
        std::vector<std::string> names;
        for (;;) {
            // Reads until nothing is left; the descriptor is non-blocking, as otherwise the last
            // read would stall the IO loop.
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;  // EAGAIN: all read
            }
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // Records vary in length: len counts the name with its zero padding, so a 16-byte
                // header with "a.txt" padded to 16 moves p by 32.
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_CREATE) {
                    changes |= kEntryAdded;
                }
                if (e->mask & IN_DELETE) {
                    changes |= kEntryRemoved;
                }
                if (e->mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
                    changes |= kEntryMoved;
                }
                if (e->mask & IN_CLOSE_WRITE) {
                    changes |= kEntryWritten;
                }
                // A moved folder counts as gone, since inotify would follow it to its new place.
                // The kernel sends IN_IGNORED and IN_UNMOUNT unasked.
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    changes |= kFolderGone;
                }
                if (e->mask & IN_Q_OVERFLOW) {
                    changes |= kOverflow;
                }
                if (e->len > 0 && e->name[0] != '\0') {
                    names.emplace_back(e->name);
                }
            }
        }
        if (changes) {
            // Added before the close below, so the handler still learns that the folder is gone.
            add(changes, std::move(names));
        }
        if (changes & kFolderGone) {
            closeOnLoop();
        }
    }

    void add(unsigned changes, std::vector<std::string> names) {
        bool needPost = false;
        {
            std::lock_guard lock(mu);
            pending.changes |= changes;
            for (auto& n : names) {
                // Only names are capped; change bits are still merged, so a full list may be
                // incomplete. Repeats stay: a file created and then written can appear twice.
                if (pending.names.size() >= kMaxNames) {
                    break;
                }
                pending.names.push_back(std::move(n));
            }
            // Only the first add since the last delivery posts. Three adds before the queue runs
            // give one handler call with their bits combined.
            needPost = !posted;
            posted = true;
        }
        if (needPost) {
            queue.async([core = shared_from_this()] { core->deliver(); });
        }
    }

    void deliver() {
        Event e;
        {
            std::lock_guard lock(mu);
            e = std::move(pending);
            pending = Event{};
            // Reset together with taking the event, so a change arriving while the handler runs
            // posts a new delivery.
            posted = false;
        }
        if (alive && handler) {
            handler(e);
        }
    }

    void closeOnLoop() {
        // Cancel, the destructor and a vanished folder can each lead here; later calls do nothing.
        if (closed) {
            return;
        }
        closed = true;
        if (closerKey) {
            loop.removeCloser(closerKey);
            closerKey = 0;
        }
        if (poll) {
            uv_poll_stop(poll);
            // libuv still uses the handle until this callback, so it is deleted here and not right
            // after uv_close.
            uv_close(reinterpret_cast<uv_handle_t*>(poll), [](uv_handle_t* h) {
                auto* c = static_cast<Core*>(h->data);
                delete reinterpret_cast<uv_poll_t*>(h);
                c->poll = nullptr;
                ::close(c->fd);
                c->fd = -1;
                c->self.reset();  // may free this Core
            });
        }
    }
};

FileWatcher::FileWatcher(DispatchQueue queue, IoLoop& loop)
    : core_(std::make_shared<Core>(std::move(queue), loop)) {}

FileWatcher::~FileWatcher() {
    cancel();
}

Status FileWatcher::start(const std::string& folder, unsigned mask, Handler handler) {
    if (core_->handler || !core_->alive) {
        return Error(kPOSIXErrorDomain, EBUSY, "the watcher was started already");
    }
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return posixError(errno, "inotify");
    }
    // The folder's own removal or move is watched whatever the mask. A mask of kEntryAdded and
    // kEntryWritten adds IN_CREATE and IN_CLOSE_WRITE to these two.
    uint32_t events = IN_DELETE_SELF | IN_MOVE_SELF;
    if (mask & kEntryAdded) {
        events |= IN_CREATE;
    }
    if (mask & kEntryRemoved) {
        events |= IN_DELETE;
    }
    if (mask & kEntryMoved) {
        events |= IN_MOVED_FROM | IN_MOVED_TO;
    }
    if (mask & kEntryWritten) {
        events |= IN_CLOSE_WRITE;
    }
    if (::inotify_add_watch(fd, folder.c_str(), events) < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return posixError(err, "cannot watch " + folder);
    }
    // Handler and descriptor are set before submit, as the loop thread may read them at once.
    core_->handler = std::move(handler);
    core_->fd = fd;
    if (!core_->loop.submit([core = core_] { core->openOnLoop(); })) {
        ::close(fd);
        core_->fd = -1;
        return Error(kPOSIXErrorDomain, ECANCELED, "the IO loop has stopped");
    }
    return Status::success();
}

void FileWatcher::cancel() {
    // Cleared before the close is submitted, so a delivery already queued skips the handler.
    core_->alive = false;
    core_->loop.submit([core = core_] { core->closeOnLoop(); });
}

}  // namespace plat
