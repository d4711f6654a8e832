/*
 * Keeps the list of unfinished files as one newline-separated text, so that it fits a single
 * stored field, and describes the record to the store. `pending` and `setPending` convert between
 * text and list.
 */
#include "browser/VBSetAsideCopy.h"

#include <sstream>

#include "platform/foundation/Crypto.h"

std::vector<std::string> VBSetAsideCopy::pending() const {
    std::vector<std::string> out;
    // "/a/x\n/a/y\n" gives two paths; empty lines are skipped, so an empty field gives an empty
    // list.
    std::istringstream in(pendingFiles);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

void VBSetAsideCopy::setPending(const std::vector<std::string>& files) {
    // Replaces the whole list. An empty vector leaves the text empty, which is what `finished`
    // tests once the files are known.
    pendingFiles.clear();
    for (const auto& f : files) {
        pendingFiles += f;
        pendingFiles += '\n';
    }
}

std::string VBSetAsideCopy::itemIDFor(const std::string& userName, const std::string& serial,
                                      int64_t space, const std::string& boxPath) {
    // The space number is part of the key, so the same path in space 0 and space 1 gives two
    // separate records.
    return plat::md5Hex(userName + "_" + serial + "_" + std::to_string(space) + "_" + boxPath);
}

const plat::store::Schema& VBSetAsideCopy::schema() {
    using namespace plat::store;
    using T = VBSetAsideCopy;
    // Built once, on the first call, and shared from then on. The primary key is the hash, so it
    // must be set from itemIDFor before a record is saved.
    static const Schema s = SchemaBuilder<T>("VBSetAsideCopy")
                                .field("itemID", &T::itemID, kPrimaryKey)
                                .field("userName", &T::userName)
                                .field("serialNum", &T::serialNum)
                                .field("space", &T::space)
                                .field("boxPath", &T::boxPath)
                                .field("isFolder", &T::isFolder)
                                .field("confirmed", &T::confirmed)
                                .field("size", &T::size)
                                .field("mtime", &T::mtime)
                                .field("filesKnown", &T::filesKnown)
                                .field("pendingFiles", &T::pendingFiles)
                                .build();
    return s;
}
