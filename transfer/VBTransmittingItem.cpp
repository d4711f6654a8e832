/*
 * Defines the transfer records: which owner a new one gets, how its key is formed, which fields
 * are stored and how changes reach the database. The constructors stamp a record with its box, and
 * two of them with the user as well; VBTransmittingItem does so through withCurrentOwner(), which
 * prefers an OwnerReading on the thread to the live session. itemIDFor() turns owner and path into
 * the primary key, by which updateItem() finds the record again. updateItem() opens the database
 * with defaultDatabase() and writes through writeAhead().
 */
#include "transfer/VBTransmittingItem.h"

#include <string_view>

#include "platform/foundation/Crypto.h"
#include "platform/foundation/Log.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBRecordWriteQueue.h"

// Reads the session directly and not through withCurrentOwner(), so a reading made inside another
// one takes the live values, not the outer ones.
VBTransmittingItem::OwnerReading::OwnerReading()
    : ScopedReading(Owner{VBM5DeviceEntity::sharedEntity().deviceSerialNum(),
                          VBUserEntity::sharedEntity().userName()}) {}

namespace {
// Calls `f(serial, user)` with the owner new records take: the reading living on this thread,
// else the live session's.
template <typename F>
auto withCurrentOwner(F f) {
    // f gets references that need not outlast its call, so it must copy what it wants to keep.
    if (const auto* owner = VBTransmittingItem::OwnerReading::current()) {
        return f(owner->serial, owner->user);
    }
    return f(VBM5DeviceEntity::sharedEntity().deviceSerialNum(),
             VBUserEntity::sharedEntity().userName());
}
}  // namespace

// Sets the owner only. itemID stays empty until the caller fills it in, and as it is the primary
// key, records stored without one would share a key.
VBTransmittingItem::VBTransmittingItem() {
    withCurrentOwner([this](const std::string& serial, const std::string& user) {
        serialNum = serial;
        userName = user;
    });
}

// Asks the same source as the constructor, so under an OwnerReading made for another user it
// answers for that user, not for the one logged in.
bool VBTransmittingItem::isCurrentOwner(const std::string& userName, const std::string& serial) {
    return withCurrentOwner([&](const std::string& ownSerial, const std::string& ownUser) {
        return ownUser == userName && ownSerial == serial;
    });
}

std::string VBTransmittingItem::itemIDFor(const std::string& userName, const std::string& serial,
                                          const std::string& encodedPath, bool isUpload) {
    static constexpr std::string_view kDownload = "_download";
    std::string text;
    // The 2 stands for the two underscores, and the suffix is counted for uploads too, so the
    // appends need no further allocation. User "u1", serial "S1" and path "%2Fa" give
    // "u1_S1_%2Fa", or "u1_S1_%2Fa_download" for a download, before hashing.
    text.reserve(userName.size() + serial.size() + encodedPath.size() + 2 + kDownload.size());
    text.append(userName).append(1, '_').append(serial).append(1, '_').append(encodedPath);
    if (!isUpload) {
        text.append(kDownload);
    }
    return plat::md5Hex(text);
}

// Ignores an OwnerReading on the thread, unlike isCurrentOwner(). For a record made under one, use
// itemIDFor() with that record's own user and serial.
std::string VBTransmittingItem::currentItemID(const std::string& encodedPath, bool isUpload) {
    return itemIDFor(VBUserEntity::sharedEntity().userName(),
                     VBM5DeviceEntity::sharedEntity().deviceSerialNum(), encodedPath, isUpload);
}

const plat::store::Schema& VBTransmittingItem::schema() {
    using namespace plat::store;
    using T = VBTransmittingItem;
    // Built on the first call and then reused; C++ makes other threads wait while one initialises
    // a local static. The builder learns of a member only through its line here, so a new stored
    // field needs one as well as its declaration.
    static const Schema s = SchemaBuilder<T>("VBTransmittingItem")
                                .field("itemID", &T::itemID, kPrimaryKey)
                                .field("currentIndex", &T::currentIndex)
                                .field("serialNum", &T::serialNum)
                                .field("userName", &T::userName)
                                .field("lastStatus", &T::lastStatus)
                                .field("status", &T::status)
                                .field("isUpload", &T::isUpload)
                                .field("docName", &T::docName)
                                .field("bytesTransmitted", &T::bytesTransmitted)
                                .field("bytesTotal", &T::bytesTotal)
                                .field("isFinish", &T::isFinish)
                                .field("fileName", &T::fileName)
                                .field("fileSize", &T::fileSize)
                                .field("fileTime", &T::fileTime)
                                .field("fileLocation", &T::fileLocation)
                                .field("isCancelled", &T::isCancelled)
                                .field("isfalseWait", &T::isfalseWait)
                                .field("path", &T::path)
                                .field("append", &T::append)
                                .field("mtime", &T::mtime)
                                .field("enable_md5", &T::enable_md5)
                                .field("temp_suffix", &T::temp_suffix)
                                .field("localPath", &T::localPath)
                                .field("originPath", &T::originPath)
                                .field("offset", &T::offset)
                                .field("relativePath", &T::relativePath)
                                .build();
    return s;
}

// Takes the live box even while an OwnerReading lives on the thread.
VBTrashTransmitTask::VBTrashTransmitTask()
    : deviceSerialNum(VBM5DeviceEntity::sharedEntity().deviceSerialNum()) {}

const plat::store::Schema& VBTrashTransmitTask::schema() {
    using namespace plat::store;
    using T = VBTrashTransmitTask;
    // No field is marked as primary key, so a record cannot be fetched by key as updateItem()
    // does; the clean-up passes the object it read to exists() and remove() instead.
    static const Schema s = SchemaBuilder<T>("VBTrashTransmitTask")
                                .field("type", &T::type)
                                .field("path", &T::path)
                                .field("originPath", &T::originPath)
                                .field("tempSuffix", &T::tempSuffix)
                                .field("deviceSerialNum", &T::deviceSerialNum)
                                .build();
    return s;
}

// The owner is read at construction, so a record made after a change of user or box is filed under
// the new one.
VBM5FileObject::VBM5FileObject()
    : userName(VBUserEntity::sharedEntity().userName()),
      deviceSerialNum(VBM5DeviceEntity::sharedEntity().deviceSerialNum()) {}

const plat::store::Schema& VBM5FileObject::schema() {
    using namespace plat::store;
    using T = VBM5FileObject;
    // Without a primary key, transferring the same file twice can leave two records here.
    static const Schema s = SchemaBuilder<T>("VBM5FileObject")
                                .field("isUpload", &T::isUpload)
                                .field("fileName", &T::fileName)
                                .field("fileSize", &T::fileSize)
                                .field("fileTime", &T::fileTime)
                                .field("fileLocation", &T::fileLocation)
                                .field("userName", &T::userName)
                                .field("deviceSerialNum", &T::deviceSerialNum)
                                .build();
    return s;
}

namespace vbtransfer {

std::shared_ptr<plat::store::Database> defaultDatabase() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::log("传输记录: " + opened.error().describe());
        return nullptr;
    }
    return *opened;
}

plat::Status writeAhead(plat::store::Database& db, const std::function<void()>& block) {
    // A named local, so that it lives until write() has returned; a temporary would be gone before
    // the transaction began.
    const VBRecordWriteQueue::Ahead ahead;
    return db.write(block);
}

bool updateItem(const std::string& itemID, const std::function<void(VBTransmittingItem&)>& change,
                const char* what) {
    auto db = defaultDatabase();
    if (!db) {
        return false;
    }
    // Set only inside the block, so a record that is gone, or a block that did not run, leaves it
    // false.
    bool written = false;
    auto st = writeAhead(*db, [&] {
        auto item = db->objectForPrimaryKey<VBTransmittingItem>(itemID);
        if (!item) {
            return;  // deleted meanwhile: nothing to write
        }
        // change must leave itemID alone: it is the key by which addOrUpdate() picks the record to
        // replace.
        change(*item);
        written = static_cast<bool>(db->addOrUpdate(*item));
    });
    // Tested before written, which may already be true when the transaction as a whole fails.
    if (!st) {
        plat::log(std::string(what) + ": " + st.error().describe());
        return false;
    }
    return written;
}

}  // namespace vbtransfer
