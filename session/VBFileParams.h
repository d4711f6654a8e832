#pragma once

// Parameter records of the box's "file" module. Each keeps the base's ignore list, so it sends
// "access_token", "action" and its own fields (JSON keys where they differ from the names).

#include <cstdint>
#include <optional>
#include <string>

#include "session/VBRequestParam.h"

// "get_picture_information": the picture's box path.
class VBImageInfoParam : public VBParamRecord<VBImageInfoParam> {
  public:
    std::optional<std::string> path;
    static const plat::json::Table<VBImageInfoParam>& jsonTable();
};

// "mkdir" and "delete" of the browsers: a box path.
class VBCreateFinderParam : public VBParamRecord<VBCreateFinderParam> {
  public:
    std::optional<std::string> path;
    static const plat::json::Table<VBCreateFinderParam>& jsonTable();
};

// "mkdir" of the folder backup and of chained folder creation: a box path.
class VBCreateFolderParam : public VBParamRecord<VBCreateFolderParam> {
  public:
    std::optional<std::string> path;
    static const plat::json::Table<VBCreateFolderParam>& jsonTable();
};

// "delete": a box file or folder.
class VBDeleteFileParam : public VBParamRecord<VBDeleteFileParam> {
  public:
    std::optional<std::string> path;
    static const plat::json::Table<VBDeleteFileParam>& jsonTable();
};

// "rename": full box paths before ("old_name") and after ("new_name").
class VBRenameParam : public VBParamRecord<VBRenameParam> {
  public:
    std::optional<std::string> oldName;
    std::optional<std::string> neoName;
    static const plat::json::Table<VBRenameParam>& jsonTable();
};

// "get_info": a box file or folder.
class VBFileMetaParam : public VBParamRecord<VBFileMetaParam> {
  public:
    std::optional<std::string> path;
    static const plat::json::Table<VBFileMetaParam>& jsonTable();
};

// "get_backup_upload_path": the computer's name ("uuid"), "<name>-Mac" ("dir_name") and an
// optional sub-folder ("sub_dir").
class VBBackupPathParam : public VBParamRecord<VBBackupPathParam> {
  public:
    std::optional<std::string> uuid;
    std::optional<std::string> dirName;
    std::optional<std::string> subDir;
    static const plat::json::Table<VBBackupPathParam>& jsonTable();
};

// "get_list" (streamed): the folder and "append" (callers set "YES").
class VBFileListParam : public VBParamRecord<VBFileListParam> {
  public:
    std::optional<std::string> path;
    std::optional<std::string> append;
    static const plat::json::Table<VBFileListParam>& jsonTable();
};

// "search" over the whole space (streamed).
class VBSearchFileParam : public VBParamRecord<VBSearchFileParam> {
  public:
    std::optional<std::string> keywd;
    static const plat::json::Table<VBSearchFileParam>& jsonTable();
};

// "search" inside one folder (streamed).
class VBSearchPartFileParam : public VBParamRecord<VBSearchPartFileParam> {
  public:
    std::optional<std::string> keywd;
    std::optional<std::string> path;
    static const plat::json::Table<VBSearchPartFileParam>& jsonTable();
};

// "upload": the local source, the box destination, the flags and suffix of the box's partial
// file "<path>.temptd_<temp_suffix>", the file's times as text, the resume offset and the size.
class VBFileUploadParam : public VBParamRecord<VBFileUploadParam> {
  public:
    std::optional<std::string> localPath;
    std::optional<std::string> path;
    std::optional<std::string> append;
    std::optional<std::string> enable_md5;
    std::optional<std::string> temp_suffix;
    std::optional<std::string> mtime;
    std::optional<std::string> ctime;
    int64_t offset = 0;
    int64_t fileSize = 0;
    static const plat::json::Table<VBFileUploadParam>& jsonTable();
};

// The older download request's parameter: local target, box path, resume offset, size.
class VBFileDownloadParam : public VBParamRecord<VBFileDownloadParam> {
  public:
    std::optional<std::string> localPath;
    std::optional<std::string> path;
    int64_t offset = 0;
    int64_t fileSize = 0;
    static const plat::json::Table<VBFileDownloadParam>& jsonTable();
};

// Thumbnail download: the picture quality and the box path.
class VBDownloadThumbnailParam : public VBParamRecord<VBDownloadThumbnailParam> {
  public:
    int64_t quality = 0;
    std::optional<std::string> path;
    static const plat::json::Table<VBDownloadThumbnailParam>& jsonTable();
};
