#pragma once

// Reply records of the box's "file" module. JSON keys are the field names. `ctime` and `mtime`
// are seconds since 1970, `size` a byte count, `isdir` 1 for a folder; `writeable`,
// `double_backup_status` and `file_attr` are the box's flags.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/Number.h"
#include "session/VBRequestResult.h"

using VBNumber = plat::json::Number;

// "mkdir" of the browsers: the folder made (absent when the box refused).
class VBCreateFinderResult : public VBRequestResult {
  public:
    std::optional<std::string> path;
    std::optional<VBNumber> ctime;
    std::optional<VBNumber> mtime;
    static const plat::json::Table<VBCreateFinderResult>& jsonTable();
};

// "mkdir" of the folder backup.
class VBCreateFolderResult : public VBRequestResult {
  public:
    std::optional<std::string> path;
    std::optional<VBNumber> ctime;
    std::optional<VBNumber> mtime;
    static const plat::json::Table<VBCreateFolderResult>& jsonTable();
};

// "rename": the new path (absent when refused).
class VBRenameResult : public VBRequestResult {
  public:
    std::optional<std::string> path;
    std::optional<VBNumber> ctime;
    std::optional<VBNumber> mtime;
    std::optional<VBNumber> size;
    std::optional<VBNumber> isdir;
    static const plat::json::Table<VBRenameResult>& jsonTable();
};

// "get_info": code -2009 when no such path exists.
class VBFileMetaResult : public VBRequestResult {
  public:
    std::optional<std::string> path;
    std::optional<VBNumber> ctime;
    std::optional<VBNumber> mtime;
    std::optional<VBNumber> isdir;
    std::optional<VBNumber> size;
    std::optional<VBNumber> double_backup_status;
    std::optional<VBNumber> writeable;
    static const plat::json::Table<VBFileMetaResult>& jsonTable();
};

// "get_backup_upload_path": the box folder that receives the backups.
class VBBackupPathResult : public VBRequestResult {
  public:
    std::optional<std::string> path;
    static const plat::json::Table<VBBackupPathResult>& jsonTable();
};

// One entry of a folder list.
class VBFileListItem {
  public:
    std::optional<std::string> name;
    std::optional<VBNumber> ctime;
    std::optional<VBNumber> mtime;
    std::optional<VBNumber> isdir;
    std::optional<VBNumber> double_backup_status;
    std::optional<VBNumber> writeable;
    std::optional<VBNumber> file_attr;
    std::optional<VBNumber> size;
    static const plat::json::Table<VBFileListItem>& jsonTable();
};

// One object of a "get_list" reply.
class VBFileListResult : public VBRequestResult {
  public:
    std::optional<std::vector<VBFileListItem>> list;
    static const plat::json::Table<VBFileListResult>& jsonTable();
};

// One match of a search.
class VBSearchFileModel {
  public:
    std::optional<std::string> path;
    std::optional<VBNumber> ctime;
    std::optional<VBNumber> mtime;
    std::optional<VBNumber> isdir;
    std::optional<VBNumber> writeable;
    std::optional<VBNumber> size;
    static const plat::json::Table<VBSearchFileModel>& jsonTable();
};

// One object of a "search" reply.
class VBSearchFileResult : public VBRequestResult {
  public:
    std::optional<std::string> path;
    std::optional<std::string> keywd;
    std::optional<std::vector<VBSearchFileModel>> search_list;
    static const plat::json::Table<VBSearchFileResult>& jsonTable();
};

// The upload reply.
class VBUploadFileResult : public VBRequestResult {
  public:
    std::optional<std::string> path;
    std::optional<VBNumber> size;
    std::optional<VBNumber> ctime;
    std::optional<VBNumber> mtime;
    std::optional<std::string> md5;
    static const plat::json::Table<VBUploadFileResult>& jsonTable();
};

// The result of a finished download: the local file it was written to. Set by the transfer
// engine, never mapped from JSON.
class VBDownloadFileResult : public VBRequestResult {
  public:
    std::optional<std::string> fileTempURL;
    static const plat::json::Table<VBDownloadFileResult>& jsonTable();
};
