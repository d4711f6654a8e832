/*
 * Makes, finds and changes the stored folder records, and finds or deletes the file records below
 * them. Apart from the reads that are handed a database, each query or write here opens the
 * default database for itself and gives an empty or false result when it cannot be had. The
 * duplicate check, the path list and the box targets all start from the same query, so they agree
 * on which user and box count. Changes go through a write transaction whose failure is logged and
 * reported to the caller.
 */
#include "backup/VBBackupModel.h"

#include "backup/VBBackupRules.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/Log.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"

using plat::store::field;

// The key stays empty here; folderWithPath fills it in once the path is known.
VBBackupModel::VBBackupModel()
    : userName(VBUserEntity::sharedEntity().userName()),
      deviceSerialNum(VBM5DeviceEntity::sharedEntity().deviceSerialNum()) {}

std::string VBBackupModel::modelIDFor(const std::string& userName, const std::string& serial,
                                      const std::string& backupPath) {
    // User "u", serial "S1" and path "/d/Photos" hash the text "u_S1_/d/Photos". The same three
    // values give the same key, so writing such a folder again updates its record instead of
    // adding a second.
    return plat::md5Hex(userName + "_" + serial + "_" + backupPath);
}

VBBackupModel VBBackupModel::folderWithPath(const std::string& backupPath) {
    VBBackupModel m;
    m.backupPath = backupPath;
    m.folderName = vbbackup::lastPathComponent(backupPath);
    // Uses the user and serial the constructor stored in the record, so the key matches the
    // record's own fields.
    m.modelID = modelIDFor(m.userName, m.deviceSerialNum, backupPath);
    m.backupTime = "--:--";
    return m;
}

const plat::store::Schema& VBBackupModel::schema() {
    using namespace plat::store;
    using T = VBBackupModel;
    // Built on the first call and shared from then on. The names given here are the ones the
    // queries below pass to field().
    static const Schema s = SchemaBuilder<T>("VBBackupModel")
                                .field("modelID", &T::modelID, kPrimaryKey)
                                .field("folderName", &T::folderName)
                                .field("backupTime", &T::backupTime)
                                .field("backupStatus", &T::backupStatus)
                                .field("backStatus", &T::backStatus)
                                .field("backupPath", &T::backupPath)
                                .field("isActive", &T::isActive)
                                .field("userName", &T::userName)
                                .field("deviceSerialNum", &T::deviceSerialNum)
                                .field("isBackuped", &T::isBackuped)
                                .build();
    return s;
}

namespace vbbackup {
namespace {

// The user and serial are read when the condition is built, so a condition must be made anew for
// each query and not kept across a change of user or box.
plat::store::Predicate currentUserAndBox() {
    return field("userName") == VBUserEntity::sharedEntity().userName() &&
           field("deviceSerialNum") == VBM5DeviceEntity::sharedEntity().deviceSerialNum();
}

void logStatus(const plat::Status& st) {
    if (!st) {
        plat::log("备份记录: " + st.error().describe());
    }
}

}  // namespace

std::vector<VBBackupModel> foldersOfCurrentUser() {
    auto db = defaultDatabase();
    if (!db) {
        return {};
    }
    return db->objects<VBBackupModel>().where(currentUserAndBox()).all();
}

std::optional<VBBackupModel> folderWithPath(const std::string& backupPath) {
    auto db = defaultDatabase();
    if (!db) {
        return std::nullopt;
    }
    return db->objects<VBBackupModel>()
        .where(currentUserAndBox() && field("backupPath") == backupPath)
        .first();
}

std::optional<std::string> refusalToAdd(const std::string& backupPath) {
    const std::string name = lastPathComponent(backupPath);
    for (const auto& m : foldersOfCurrentUser()) {
        // With "/a/Photos" stored, "/b/Photos" is refused too, since both end in "Photos".
        if (m.backupPath == backupPath || lastPathComponent(m.backupPath) == name) {
            return std::string(kDuplicateFolderText);
        }
    }
    return std::nullopt;
}

std::vector<std::string> backupPaths() {
    std::vector<std::string> out;
    for (const auto& m : foldersOfCurrentUser()) {
        out.push_back(m.backupPath);
    }
    return out;
}

std::vector<std::string> backupTargets() {
    const std::string folder = VBUserEntity::sharedEntity().backupFolder();
    std::vector<std::string> out;
    if (folder.empty()) {
        return out;
    }
    for (const auto& m : foldersOfCurrentUser()) {
        out.push_back(boxFolder(folder, m.backupPath));
        // Each folder adds a pair, the box folder and then its set-aside path, so three folders
        // give six entries.
        out.push_back(setAsidePath(out.back()));
    }
    return out;
}

bool writeFolder(VBBackupModel& model) {
    auto db = defaultDatabase();
    if (!db) {
        return false;
    }
    bool written = false;
    auto st = db->write([&] { written = static_cast<bool>(db->addOrUpdate(model)); });
    logStatus(st);
    // Both must hold: the transaction went through and the record itself was accepted.
    return st && written;
}

bool updateFolder(const std::string& modelID, const std::function<void(VBBackupModel&)>& change) {
    auto db = defaultDatabase();
    if (!db) {
        return false;
    }
    bool written = false;
    auto st = db->write([&] {
        // Reading and writing in one transaction keeps fields that `change` does not touch as they
        // are stored now, not as an older copy of the caller had them. `change` must leave modelID
        // alone, or the record would be written under another key.
        auto m = db->objectForPrimaryKey<VBBackupModel>(modelID);
        if (!m) {
            // `written` stays false, so a deleted folder is not brought back by a late update.
            return;  // deleted meanwhile
        }
        change(*m);
        written = static_cast<bool>(db->addOrUpdate(*m));
    });
    logStatus(st);
    return st && written;
}

bool deleteFolder(const std::string& modelID) {
    auto db = defaultDatabase();
    if (!db) {
        return false;
    }
    auto st = db->write(
        [&] { db->objects<VBBackupModel>().where(field("modelID") == modelID).remove(); });
    logStatus(st);
    // Tells only whether the transaction succeeded; true does not prove that a record was there.
    return static_cast<bool>(st);
}

bool deleteFileItemsOfFolder(const std::string& backupPath) {
    auto db = defaultDatabase();
    if (!db) {
        return false;
    }
    auto st = db->write([&] {
        db->objects<VBBackupFIleItem>()
            .where(currentUserAndBox() && field("rootPath") == backupPath)
            .remove();
    });
    logStatus(st);
    return static_cast<bool>(st);
}

// User and serial come from the caller rather than the session, so the answer does not shift when
// the login or the box changes.
std::vector<VBBackupFIleItem> fileItemsOfFolder(plat::store::Database& db, const std::string& user,
                                                const std::string& serial,
                                                const std::string& backupPath) {
    return db.objects<VBBackupFIleItem>()
        .where(field("userName") == user && field("deviceSerialNum") == serial &&
               field("rootPath") == backupPath)
        .all();
}

}  // namespace vbbackup
