#pragma once

#include <string>

class VBUploadFileParam;
class VBFileUploadParam;

// The query of an upload to the box's file resource, built in one place for both ways an
// upload is sent (the HTTP request and the raw-socket upload), so that the box sees the same
// settings whichever way a file goes:
//   access_token=<token>&action=<action>&path=<path>&append=<append>&mtime=<mtime>
//   &enable_md5=<enable_md5>&temp_suffix=<temp_suffix>
// `path` is the box path as the transfer list stores it, already percent-encoded, and the
// access token goes as the box gave it; every other value is percent-encoded here (a no-op for the
// digits, dots and words they normally hold). An upload without an action is an "upload"; one
// without append or enable_md5 settings resumes ("yes") without a checksum ("no"), as the client
// always uploads.
namespace vbtransfer {

struct UploadQuery {
    std::string action;
    std::string path;  // percent-encoded
    std::string append;
    std::string mtime;
    std::string enableMd5;
    std::string tempSuffix;

    static UploadQuery of(const VBUploadFileParam& param);
    static UploadQuery of(const VBFileUploadParam& param);
    // The query without "?", with the access token given.
    std::string text(const std::string& accessToken) const;
    // With the logged-in user's access token.
    std::string text() const;
};

}  // namespace vbtransfer
