/*
 * Turns the settings of either upload parameter type into one query string: of() copies them into
 * plain strings, an unset optional becoming empty, and text() puts in defaults and encodes while
 * joining.
 */
#include "transfer/VBUploadQuery.h"

#include "session/VBFileParams.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTransferParams.h"

namespace vbtransfer {

namespace {

// An empty setting takes the default, so append "" goes out as "yes" while "no" stays "no".
std::string value(const std::string& v, const char* otherwise = "") {
    return VBStringEncodeTool::stringWithSlashEncode(v.empty() ? otherwise : v);
}

}  // namespace

UploadQuery UploadQuery::of(const VBUploadFileParam& p) {
    return {p.action.value_or(""), p.path, p.append, p.mtime, p.enable_md5, p.temp_suffix};
}

UploadQuery UploadQuery::of(const VBFileUploadParam& p) {
    return {p.action.value_or(""), p.path.value_or(""),       p.append.value_or(""),
            p.mtime.value_or(""),  p.enable_md5.value_or(""), p.temp_suffix.value_or("")};
}

std::string UploadQuery::text(const std::string& accessToken) const {
    // path skips value(): encoding it twice would turn "%20" into "%2520".
    return "access_token=" + accessToken + "&action=" + value(action, "upload") + "&path=" + path +
           "&append=" + value(append, "yes") + "&mtime=" + value(mtime) +
           "&enable_md5=" + value(enableMd5, "no") + "&temp_suffix=" + value(tempSuffix);
}

std::string UploadQuery::text() const {
    return text(VBUserEntity::sharedEntity().accessToken());
}

}  // namespace vbtransfer
