/*
 * Lists, for each request of the box's file module, which fields go into its JSON and under which
 * keys. Each jsonTable() extends the table from VBParamTable, which supplies the part common to
 * requests, with the record's own fields. A field is sent under its member name unless a third
 * argument gives the key. The tables are built once, on first use, and returned by reference, so
 * callers share them and must not expect a table of their own.
 */
#include "session/VBFileParams.h"

const plat::json::Table<VBImageInfoParam>& VBImageInfoParam::jsonTable() {
    static const auto t = VBParamTable<VBImageInfoParam>().field("path", &VBImageInfoParam::path);
    return t;
}

const plat::json::Table<VBCreateFinderParam>& VBCreateFinderParam::jsonTable() {
    // Same single key as VBCreateFolderParam, but a separate table: a field added to one of the
    // two request types does not appear in the other.
    static const auto t =
        VBParamTable<VBCreateFinderParam>().field("path", &VBCreateFinderParam::path);
    return t;
}

const plat::json::Table<VBCreateFolderParam>& VBCreateFolderParam::jsonTable() {
    static const auto t =
        VBParamTable<VBCreateFolderParam>().field("path", &VBCreateFolderParam::path);
    return t;
}

const plat::json::Table<VBDeleteFileParam>& VBDeleteFileParam::jsonTable() {
    static const auto t = VBParamTable<VBDeleteFileParam>().field("path", &VBDeleteFileParam::path);
    return t;
}

const plat::json::Table<VBRenameParam>& VBRenameParam::jsonTable() {
    // Both members differ from their JSON keys, so the third arguments matter: neoName travels as
    // "new_name". Swapping the two keys would still compile and would ask for the reverse rename.
    static const auto t = VBParamTable<VBRenameParam>()
                              .field("oldName", &VBRenameParam::oldName, "old_name")
                              .field("neoName", &VBRenameParam::neoName, "new_name");
    return t;
}

const plat::json::Table<VBFileMetaParam>& VBFileMetaParam::jsonTable() {
    static const auto t = VBParamTable<VBFileMetaParam>().field("path", &VBFileMetaParam::path);
    return t;
}

const plat::json::Table<VBBackupPathParam>& VBBackupPathParam::jsonTable() {
    // uuid keeps its member name as key, while dirName and subDir need the underscore spellings.
    static const auto t = VBParamTable<VBBackupPathParam>()
                              .field("uuid", &VBBackupPathParam::uuid)
                              .field("dirName", &VBBackupPathParam::dirName, "dir_name")
                              .field("subDir", &VBBackupPathParam::subDir, "sub_dir");
    return t;
}

const plat::json::Table<VBFileListParam>& VBFileListParam::jsonTable() {
    // append is text, not a flag type: callers set the string "YES", and an unset optional is a
    // different state from any text.
    static const auto t = VBParamTable<VBFileListParam>()
                              .field("path", &VBFileListParam::path)
                              .field("append", &VBFileListParam::append);
    return t;
}

const plat::json::Table<VBSearchFileParam>& VBSearchFileParam::jsonTable() {
    static const auto t =
        VBParamTable<VBSearchFileParam>().field("keywd", &VBSearchFileParam::keywd);
    return t;
}

const plat::json::Table<VBSearchPartFileParam>& VBSearchPartFileParam::jsonTable() {
    // Differs from VBSearchFileParam by the path entry, which confines the search to one folder;
    // the keyword key has to stay the same in both tables.
    static const auto t = VBParamTable<VBSearchPartFileParam>()
                              .field("keywd", &VBSearchPartFileParam::keywd)
                              .field("path", &VBSearchPartFileParam::path);
    return t;
}

const plat::json::Table<VBFileUploadParam>& VBFileUploadParam::jsonTable() {
    // mtime and ctime are text in this request but Numbers in the reply, so comparing them needs a
    // conversion. offset and fileSize are plain integers starting at 0, so a caller that forgets
    // them still has a value in the record; an offset of 0 means starting at the first byte.
    static const auto t = VBParamTable<VBFileUploadParam>()
                              .field("localPath", &VBFileUploadParam::localPath)
                              .field("path", &VBFileUploadParam::path)
                              .field("append", &VBFileUploadParam::append)
                              .field("enable_md5", &VBFileUploadParam::enable_md5)
                              .field("temp_suffix", &VBFileUploadParam::temp_suffix)
                              .field("mtime", &VBFileUploadParam::mtime)
                              .field("ctime", &VBFileUploadParam::ctime)
                              .field("offset", &VBFileUploadParam::offset)
                              .field("fileSize", &VBFileUploadParam::fileSize);
    return t;
}

const plat::json::Table<VBFileDownloadParam>& VBFileDownloadParam::jsonTable() {
    // As in the upload record, offset and fileSize cannot be absent. A resumed download has to set
    // offset itself, since the default of 0 stands for the beginning of the file.
    static const auto t = VBParamTable<VBFileDownloadParam>()
                              .field("localPath", &VBFileDownloadParam::localPath)
                              .field("path", &VBFileDownloadParam::path)
                              .field("offset", &VBFileDownloadParam::offset)
                              .field("fileSize", &VBFileDownloadParam::fileSize);
    return t;
}

const plat::json::Table<VBDownloadThumbnailParam>& VBDownloadThumbnailParam::jsonTable() {
    // quality is a plain integer with default 0, so an unset quality cannot be told from a chosen
    // 0.
    static const auto t = VBParamTable<VBDownloadThumbnailParam>()
                              .field("quality", &VBDownloadThumbnailParam::quality)
                              .field("path", &VBDownloadThumbnailParam::path);
    return t;
}
