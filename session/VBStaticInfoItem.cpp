/*
 * Builds the statistics record of one local day and describes to the store how it is kept. The
 * constructor takes the day from the context's wall clock and derives the primary key from that
 * text, so two records made on the same day carry the same key.
 */
#include "session/VBStaticInfoItem.h"

#include <ctime>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Crypto.h"

// uploadTime is declared before currentID and therefore initialised first; the hash needs the
// finished day text, so the two members must keep that order.
VBStaticInfoItem::VBStaticInfoItem() : uploadTime(today()), currentID(plat::md5Hex(uploadTime)) {}

std::string VBStaticInfoItem::dayText(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's own tm, where localtime would use a buffer shared by the
    // whole process.
    localtime_r(&secs, &tm);
    char buf[32];
    // Month and day are padded with zeros, which makes text order equal date order; the manager's
    // sort relies on it.
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string VBStaticInfoItem::today() {
    return dayText(plat::wallNow());
}

const plat::store::Schema& VBStaticInfoItem::schema() {
    using namespace plat::store;
    using T = VBStaticInfoItem;
    // Built once, at the first call. uploadTime is indexed because records are looked up by day.
    static const Schema s = SchemaBuilder<T>("VBStaticInfoItem")
                                .field("loginCount", &T::loginCount)
                                .field("radoCount", &T::radoCount)
                                .field("duzivaCount", &T::duzivaCount)
                                .field("tarnelCount", &T::tarnelCount)
                                .field("localCount", &T::localCount)
                                .field("radoSuccessCount", &T::radoSuccessCount)
                                .field("duzivaSuccessCount", &T::duzivaSuccessCount)
                                .field("tarnelSuccessCount", &T::tarnelSuccessCount)
                                .field("localSuccessCount", &T::localSuccessCount)
                                .field("responseTotalTime", &T::responseTotalTime)
                                .field("responseCount", &T::responseCount)
                                .field("uploadTime", &T::uploadTime, kIndexed)
                                .field("currentID", &T::currentID, kPrimaryKey)
                                .field("isUploaded", &T::isUploaded)
                                .build();
    return s;
}
