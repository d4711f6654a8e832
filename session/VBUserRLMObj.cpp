/*
 * Maps a remembered login to its stored record. The schema is built once, on the first call, with
 * uuid as the primary key and an index on userName.
 */
#include "session/VBUserRLMObj.h"

// Takes uuid as given and does not derive it from the user name and serial number, so the caller
// must supply a key that fits them and is unique.
VBUserRLMObj::VBUserRLMObj(std::string uuid_, std::string userName_, std::string password_,
                           std::string serialNum_, bool isRem_, bool isAutoLogin_,
                           std::optional<std::string> expireDate_)
    : uuid(std::move(uuid_)),
      userName(std::move(userName_)),
      password(std::move(password_)),
      serialNum(std::move(serialNum_)),
      isRem(isRem_),
      isAutoLogin(isAutoLogin_),
      expireDate(std::move(expireDate_)) {}

const plat::store::Schema& VBUserRLMObj::schema() {
    using namespace plat::store;
    static const Schema s = SchemaBuilder<VBUserRLMObj>("VBUserRLMObj")
                                .field("uuid", &VBUserRLMObj::uuid, kPrimaryKey)
                                .field("userName", &VBUserRLMObj::userName, kIndexed)
                                .field("password", &VBUserRLMObj::password)
                                .field("serialNum", &VBUserRLMObj::serialNum)
                                .field("isRem", &VBUserRLMObj::isRem)
                                .field("isAutoLogin", &VBUserRLMObj::isAutoLogin)
                                .field("expireDate", &VBUserRLMObj::expireDate)
                                .build();
    return s;
}
