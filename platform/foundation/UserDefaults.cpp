/*
 * Keeps settings as one JSON object in memory and mirrors it to a file. Getters and setters work
 * on that object under State::mutex; setters then call changed(), which queues a flush on the
 * writer queue, and synchronize() runs the same flush on the calling thread. A flush copies the
 * settings to text under the lock and writes the file after releasing it. The constructor clears
 * old temporary files and loads before the State is shared, so load() takes no lock.
 */
#include "platform/foundation/UserDefaults.h"

#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace plat {

namespace {

// Binary values are stored as {"$data": "<base64>"}.
constexpr const char* kDataKey = "$data";

std::string dirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Removes temporary files left by a writer that crashed before its rename.
void removeStaleTemporaries(const std::string& path) {
    std::string dir = dirOf(path);
    std::string base = path.substr(dir.size() + 1);
    std::string prefix = "." + base + ".";
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // The length test keeps prefix and suffix from overlapping. For defaults.json, a name such
        // as ".defaults.json.1234.tmp" passes, and the number after the prefix is taken as the
        // writer's process id, here 1234.
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 4 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0) {
            continue;
        }
        long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves it
        // is gone; a refusal for lack of permission still means a live process. A name without a
        // positive number skips this test and is removed.
        if (pid > 0 && (pid == long(getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)) {
            continue;  // a live writer's file (or one we cannot judge)
        }
        std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace

// Held by shared_ptr because a queued flush keeps its own reference and may still run after the
// UserDefaults object is gone.
struct UserDefaults::State {
    std::string path;
    mutable std::mutex mutex;  // guards the fields below
    Json::Value root{Json::objectValue};
    bool dirty = false;
    // True from the moment a background flush is queued until some flush starts on its snapshot;
    // changes made in between share that one write.
    bool flushScheduled = false;
    bool writable = true;
    bool reportedWriteError = false;
    std::optional<Error> loadError;
    std::mutex writeMutex;  // one writer at a time, in order
    DispatchQueue writer{"plat.userdefaults.writer"};

    void load();
    bool flush();
};

void UserDefaults::State::load() {
    auto contents = files::readFile(path);
    std::string problem;
    const char* tag = nullptr;
    if (!contents) {
        // A missing file is the normal first start: root stays empty, no error is recorded and
        // saving stays enabled.
        if (contents.error().code == ENOENT) {
            return;
        }
        problem = contents.error().message;
        tag = "unreadable";
    } else {
        Json::CharReaderBuilder b;
        b["collectComments"] = false;
        b["allowTrailingCommas"] = false;
        b["failIfExtra"] = true;
        b["rejectDupKeys"] = true;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        Json::Value v;
        std::string errs;
        const std::string& text = *contents;
        // Valid JSON whose top level is not an object, such as a list, is treated as corrupt too.
        // The parser reports no error text then, so the message is supplied below.
        if (reader->parse(text.data(), text.data() + text.size(), &v, &errs) && v.isObject()) {
            root = std::move(v);
            return;
        }
        problem = errs.empty() ? "the file does not hold a dictionary" : errs;
        while (!problem.empty() && problem.back() == '\n') {
            problem.pop_back();
        }
        tag = "corrupt";
    }
    auto moved = files::moveAside(path, tag);
    if (moved) {
        // The tag's first letter selects the error code: 2 for "corrupt", 1 for "unreadable". Code
        // 3 is kept for a file that could not be moved away.
        loadError = Error(kUserDefaultsErrorDomain, tag[0] == 'c' ? 2 : 1,
                          "user defaults file " + path + " was " + tag + " (" + problem +
                              "); moved to " + *moved);
    } else {
        // From here on flush() refuses to write, which keeps the file that is still in place from
        // being replaced by the empty settings.
        writable = false;
        loadError = Error(kUserDefaultsErrorDomain, 3,
                          "user defaults file " + path + " was " + tag + " (" + problem +
                              ") and could not be moved aside (" + moved.error().message +
                              "); settings will not be saved");
    }
    plat::log(loadError->message);
}

bool UserDefaults::State::flush() {
    // Taken before the snapshot and held until the file is written, so two flushes cannot put an
    // older snapshot over a newer one. The order is writeMutex first, then mutex; taking them the
    // other way round elsewhere could deadlock.
    std::lock_guard writeLock(writeMutex);
    std::string text;
    {
        std::lock_guard lock(mutex);
        // Cleared under the same lock as the snapshot, so a change made after it queues a new
        // flush instead of relying on this one.
        flushScheduled = false;
        if (!dirty || !writable) {
            // With nothing to save this reports success, but it reports failure when saving is
            // disabled, even if no change is pending.
            return writable;
        }
        Json::StreamWriterBuilder w;
        w["indentation"] = "  ";
        w["emitUTF8"] = true;
        text = Json::writeString(w, root);
        text.push_back('\n');
        // Cleared before the write, not after it: a setter that runs while the file is being
        // written sets it again, and that change is not lost.
        dirty = false;
    }
    // The disk work runs without the state mutex, so getters and setters do not wait for it.
    paths::makeDirectories(dirOf(path), 0700);
    Status st = files::writeAtomically(path, text, 0600);
    std::lock_guard lock(mutex);
    if (!st) {
        dirty = true;  // try again with the next write
        // Only the first failure in a row is logged; a successful write resets the flag, so a
        // later failure is logged again.
        if (!reportedWriteError) {
            reportedWriteError = true;
            plat::logf("cannot save user defaults: %s", st.error().message.c_str());
        }
        return false;
    }
    reportedWriteError = false;
    return true;
}

UserDefaults& UserDefaults::standard() {
    return AppContext::current().userDefaults();
}

UserDefaults::UserDefaults(std::string filePath) : state_(std::make_shared<State>()) {
    state_->path = std::move(filePath);
    removeStaleTemporaries(state_->path);
    state_->load();
    // Keep the file private even if something else loosened it.
    ::chmod(state_->path.c_str(), 0600);
}

UserDefaults::~UserDefaults() {
    // Flushes on the destroying thread. If a background flush is still queued after a successful
    // write here, it finds dirty cleared and writes nothing.
    synchronize();
}

// Marks the settings as changed and queues at most one flush. Three setters called before the
// writer starts lead to a single write holding all three values. The mutex is not recursive, so
// this must not lock it again.
void UserDefaults::changed() {
    // Called with the mutex held.
    state_->dirty = true;
    if (state_->flushScheduled || !state_->writable) {
        return;
    }
    state_->flushScheduled = true;
    std::shared_ptr<State> s = state_;
    s->writer.async([s] { s->flush(); });
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    return state_->root.isMember(key);
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const Json::Value* v = state_->root.find(key.data(), key.data() + key.size());
    if (!v) {
        return std::nullopt;
    }
    if (v->isString()) {
        return v->asString();
    }
    // The integer tests come before isDouble(), which is also true for integers. A stored 5.0
    // counts as an integer here and gives "5". A bool matches none of the tests and gives nothing.
    if (v->isInt64()) {
        return std::to_string(v->asInt64());
    }
    if (v->isUInt64()) {
        return std::to_string(v->asUInt64());
    }
    if (v->isDouble()) {
        Json::StreamWriterBuilder w;
        return Json::writeString(w, *v);
    }
    return std::nullopt;
}

namespace {

// A stored number, bool (0/1) or numeric text as T; 0 for anything else. Floating values are
// cut toward zero for integers (0 beyond the range of int64).
template <class T>
T numberOf(const Json::Value* v) {
    if (!v) {
        return 0;
    }
    if (v->isBool()) {
        return v->asBool() ? 1 : 0;
    }
    if constexpr (std::is_integral_v<T>) {
        if (v->isInt64()) {
            return v->asInt64();
        }
        if (v->isDouble()) {
            double d = v->asDouble();
            // The limits lie just inside the int64 range of about 9.22e18, since casting a value
            // beyond it is undefined. 2.9 becomes 2 and -2.9 becomes -2; NaN fails both
            // comparisons and gives 0, as does an unsigned number too large for int64.
            return d > -9.2e18 && d < 9.2e18 ? T(d) : 0;
        }
        if (v->isString()) {
            // Reads the leading digits and ignores the rest: "12abc" gives 12 and "abc" gives 0.
            return std::strtoll(v->asCString(), nullptr, 10);
        }
    } else {
        if (v->isNumeric()) {
            return v->asDouble();
        }
        if (v->isString()) {
            return std::strtod(v->asCString(), nullptr);
        }
    }
    return 0;
}

}  // namespace

int64_t UserDefaults::integer(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    return numberOf<int64_t>(state_->root.find(key.data(), key.data() + key.size()));
}

double UserDefaults::doubleValue(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    return numberOf<double>(state_->root.find(key.data(), key.data() + key.size()));
}

bool UserDefaults::boolean(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const Json::Value* v = state_->root.find(key.data(), key.data() + key.size());
    if (!v) {
        return false;
    }
    if (v->isBool()) {
        return v->asBool();
    }
    if (v->isNumeric()) {
        return v->asDouble() != 0;
    }
    if (v->isString()) {
        std::string s = v->asString();
        // Only these exact spellings count, so "True" and "2" are false here, although integer()
        // reads "2" as 2.
        return s == "YES" || s == "yes" || s == "true" || s == "1";
    }
    return false;
}

std::optional<std::vector<uint8_t>> UserDefaults::data(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const Json::Value* v = state_->root.find(key.data(), key.data() + key.size());
    // isObject() must come first, because looking up a member is not valid on a string or number.
    // The value is const, so a missing "$data" yields null and is not inserted.
    if (!v || !v->isObject() || !(*v)[kDataKey].isString()) {
        return std::nullopt;
    }
    return base64Decode((*v)[kDataKey].asString());
}

Json::Value UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    const Json::Value* v = state_->root.find(key.data(), key.data() + key.size());
    // Returns a copy, which the caller can use after the lock is released and change without
    // touching the stored settings.
    return v ? *v : Json::Value();
}

void UserDefaults::setString(const std::string& key, std::string_view value) {
    std::lock_guard lock(state_->mutex);
    // The begin and end pointers are needed because a string_view need not end in a zero byte;
    // zero bytes inside the text are kept as well.
    state_->root[key] = Json::Value(value.data(), value.data() + value.size());
    changed();
}

void UserDefaults::setInteger(const std::string& key, int64_t value) {
    std::lock_guard lock(state_->mutex);
    state_->root[key] = Json::Value(Json::Int64(value));
    changed();
}

void UserDefaults::setDouble(const std::string& key, double value) {
    std::lock_guard lock(state_->mutex);
    state_->root[key] = Json::Value(value);
    changed();
}

void UserDefaults::setBool(const std::string& key, bool value) {
    std::lock_guard lock(state_->mutex);
    state_->root[key] = Json::Value(value);
    changed();
}

void UserDefaults::setData(const std::string& key, const std::vector<uint8_t>& value) {
    Json::Value v(Json::objectValue);
    v[kDataKey] = base64Encode(value.data(), value.size());
    std::lock_guard lock(state_->mutex);
    state_->root[key] = std::move(v);
    changed();
}

void UserDefaults::setObject(const std::string& key, const Json::Value& value) {
    std::lock_guard lock(state_->mutex);
    // Null means removal, so a null is not stored under a key here and contains() turns false
    // afterwards.
    if (value.isNull()) {
        state_->root.removeMember(key);
    } else {
        state_->root[key] = value;
    }
    changed();
}

void UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(state_->mutex);
    // Removing an absent key returns before changed(), so it causes no write.
    if (!state_->root.isMember(key)) {
        return;
    }
    state_->root.removeMember(key);
    changed();
}

bool UserDefaults::synchronize() {
    // Waits on writeMutex if the background writer is busy, then saves whatever is still pending.
    return state_->flush();
}

const std::string& UserDefaults::filePath() const {
    // Needs no lock, since the path is set in the constructor and stays the same.
    return state_->path;
}

std::optional<Error> UserDefaults::loadError() const {
    std::lock_guard lock(state_->mutex);
    return state_->loadError;
}

bool UserDefaults::isWritable() const {
    std::lock_guard lock(state_->mutex);
    return state_->writable;
}

}  // namespace plat
