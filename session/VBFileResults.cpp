/*
 * Maps the file module's replies onto records, using the member names themselves as JSON keys.
 * Whole replies start from VBResultTable and so carry the shared reply fields; the entries inside
 * a folder list or a search start from a bare Table and carry just their own. For those two
 * replies, decoding passes from the outer table to the table of the element type. The fields are
 * optional, which keeps a value the box left out distinct from a zero or an empty text.
 */
#include "session/VBFileResults.h"

const plat::json::Table<VBCreateFinderResult>& VBCreateFinderResult::jsonTable() {
    // A refused request leaves path absent, so test it before use; the reply's base fields are
    // mapped either way.
    static const auto t = VBResultTable<VBCreateFinderResult>()
                              .field("path", &VBCreateFinderResult::path)
                              .field("ctime", &VBCreateFinderResult::ctime)
                              .field("mtime", &VBCreateFinderResult::mtime);
    return t;
}

const plat::json::Table<VBCreateFolderResult>& VBCreateFolderResult::jsonTable() {
    // Has the same keys as VBCreateFinderResult but its own table, because the member pointers
    // belong to a different class. A key that changes for "mkdir" has to be changed in both.
    static const auto t = VBResultTable<VBCreateFolderResult>()
                              .field("path", &VBCreateFolderResult::path)
                              .field("ctime", &VBCreateFolderResult::ctime)
                              .field("mtime", &VBCreateFolderResult::mtime);
    return t;
}

const plat::json::Table<VBRenameResult>& VBRenameResult::jsonTable() {
    // isdir is a Number, not a bool: 1 marks a folder. An absent isdir is a third case that the
    // reader of the record has to settle.
    static const auto t = VBResultTable<VBRenameResult>()
                              .field("path", &VBRenameResult::path)
                              .field("ctime", &VBRenameResult::ctime)
                              .field("mtime", &VBRenameResult::mtime)
                              .field("size", &VBRenameResult::size)
                              .field("isdir", &VBRenameResult::isdir);
    return t;
}

const plat::json::Table<VBFileMetaResult>& VBFileMetaResult::jsonTable() {
    // A missing path on the box is reported through the code in the base's fields, -2009, so these
    // entries may stay unset in a reply that was itself decoded correctly.
    static const auto t =
        VBResultTable<VBFileMetaResult>()
            .field("path", &VBFileMetaResult::path)
            .field("ctime", &VBFileMetaResult::ctime)
            .field("mtime", &VBFileMetaResult::mtime)
            .field("isdir", &VBFileMetaResult::isdir)
            .field("size", &VBFileMetaResult::size)
            .field("double_backup_status", &VBFileMetaResult::double_backup_status)
            .field("writeable", &VBFileMetaResult::writeable);
    return t;
}

const plat::json::Table<VBBackupPathResult>& VBBackupPathResult::jsonTable() {
    static const auto t =
        VBResultTable<VBBackupPathResult>().field("path", &VBBackupPathResult::path);
    return t;
}

const plat::json::Table<VBFileListItem>& VBFileListItem::jsonTable() {
    // A bare Table, because an entry is not a reply and has no base fields to map. Entries hold a
    // name rather than a path, so the full box path has to be formed with the folder that was
    // listed.
    static const auto t = plat::json::Table<VBFileListItem>()
                              .field("name", &VBFileListItem::name)
                              .field("ctime", &VBFileListItem::ctime)
                              .field("mtime", &VBFileListItem::mtime)
                              .field("isdir", &VBFileListItem::isdir)
                              .field("double_backup_status", &VBFileListItem::double_backup_status)
                              .field("writeable", &VBFileListItem::writeable)
                              .field("file_attr", &VBFileListItem::file_attr)
                              .field("size", &VBFileListItem::size);
    return t;
}

const plat::json::Table<VBFileListResult>& VBFileListResult::jsonTable() {
    // The list reply is streamed, and this record covers one object of it, so its vector need not
    // be the whole folder; a reader has to gather the entries across objects.
    static const auto t = VBResultTable<VBFileListResult>().field("list", &VBFileListResult::list);
    return t;
}

const plat::json::Table<VBSearchFileModel>& VBSearchFileModel::jsonTable() {
    // Unlike a folder entry, a match carries its path, since matches can come from different
    // folders. It has no double_backup_status or file_attr entry, so code shared with folder lists
    // cannot count on those flags.
    static const auto t = plat::json::Table<VBSearchFileModel>()
                              .field("path", &VBSearchFileModel::path)
                              .field("ctime", &VBSearchFileModel::ctime)
                              .field("mtime", &VBSearchFileModel::mtime)
                              .field("isdir", &VBSearchFileModel::isdir)
                              .field("writeable", &VBSearchFileModel::writeable)
                              .field("size", &VBSearchFileModel::size);
    return t;
}

const plat::json::Table<VBSearchFileResult>& VBSearchFileResult::jsonTable() {
    // path and keywd belong to the reply object itself; the path of each match is inside
    // search_list and is decoded through VBSearchFileModel's table.
    static const auto t = VBResultTable<VBSearchFileResult>()
                              .field("path", &VBSearchFileResult::path)
                              .field("keywd", &VBSearchFileResult::keywd)
                              .field("search_list", &VBSearchFileResult::search_list);
    return t;
}

const plat::json::Table<VBUploadFileResult>& VBUploadFileResult::jsonTable() {
    // size and the two times are Numbers and md5 is text. Each may be absent, so a check against
    // the local file has to allow for a missing value.
    static const auto t = VBResultTable<VBUploadFileResult>()
                              .field("path", &VBUploadFileResult::path)
                              .field("size", &VBUploadFileResult::size)
                              .field("ctime", &VBUploadFileResult::ctime)
                              .field("mtime", &VBUploadFileResult::mtime)
                              .field("md5", &VBUploadFileResult::md5);
    return t;
}

const plat::json::Table<VBDownloadFileResult>& VBDownloadFileResult::jsonTable() {
    // Only the base's fields come from JSON; the file is set by the transfer engine.
    static const auto t = VBResultTable<VBDownloadFileResult>();
    return t;
}
