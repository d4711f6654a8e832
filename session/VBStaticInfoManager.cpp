/*
 * Collects disk-list response times in today's record and later sends a finished day's figures to
 * the cloud gateway. Both paths open the default database anew and find their record by its day
 * text. The upload reads the latest recorded day before today, packs its values into one request
 * body and sets isUploaded from the reply callback. That flag is what keeps a later call from
 * sending the day again.
 */
#include "session/VBStaticInfoManager.h"

#include <algorithm>
#include <ctime>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/store/Store.h"
#include "session/VBStaticInfoItem.h"
#include "session/VBUserOperationDataRequest.h"

namespace {

// "yyyy-MM-dd HH:mm:ss" on the 24-hour clock. A 12-hour hour without a morning or afternoon
// mark would make 01:00 and 13:00 one text in the gateway's records; the 24-hour form keeps the
// moment the values were collected unambiguous.
std::string collectTimeText() {
    // This is the moment of sending, not the day the figures belong to; that day travels in the
    // date of each item.
    const std::time_t secs = std::chrono::system_clock::to_time_t(plat::wallNow());
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

VBStaticInfoManager& VBStaticInfoManager::sharedManager() {
    return plat::AppContext::current().singleton<VBStaticInfoManager>();
}

void VBStaticInfoManager::checkAndUploadStaticInfo() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return;
    }
    auto db = *opened;
    // The records are copied into a vector, so sorting them leaves the database untouched.
    std::vector<VBStaticInfoItem> items = db->objects<VBStaticInfoItem>().all();
    // "yyyy-MM-dd" sorts as the days do.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.uploadTime < b.uploadTime; });
    const std::string today = VBStaticInfoItem::today();
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const auto& i) { return i.uploadTime == today; });
    // The first test means that today has no record, the second that today's record is the
    // earliest one. Both must be ruled out before it - 1 may be read.
    if (it == items.end() || it == items.begin()) {
        plat::log("刚安装，还没有统计信息");
        return;
    }
    // The neighbour before today's record is the latest recorded day, however many calendar days
    // lie between: with records for 05-01, 05-03 and today 05-04, it is the one of 05-03.
    const VBStaticInfoItem last = *(it - 1);
    if (last.isUploaded) {
        plat::log("前一个统计日志已上传完成");
        return;
    }
    plat::log("前一个统计日志还没上传");

    VBUserOperationBodyParam body;
    body.collectTime = collectTimeText();
    // Appends one key and value to the body, stamped with the recorded day. The counters are whole
    // numbers but the mean is not, so every value is passed as a double.
    auto add = [&](const char* key, double value) {
        VBUserOperationBodyItem item;
        item.key = key;
        item.value = value;
        item.date = last.uploadTime;
        body.index.push_back(item);
    };
    add("loginCount", double(last.loginCount));
    add("radoCount", double(last.radoCount));
    add("duzivaCount", double(last.duzivaCount));
    add("tarnelCount", double(last.tarnelCount));
    add("localCount", double(last.localCount));
    add("radoSuccessCount", double(last.radoSuccessCount));
    add("duzivaSuccessCount", double(last.duzivaSuccessCount));
    add("tarnelSuccessCount", double(last.tarnelSuccessCount));
    add("localSuccessCount", double(last.localSuccessCount));
    // A day without measurement has no mean: it is sent as 0.
    add("responseTime",
        last.responseCount > 0 ? last.responseTotalTime / double(last.responseCount) : 0.0);

    // The callback may run after this method has returned, so it captures the key by value and not
    // the local record.
    const std::string id = last.currentID;
    VBUserOperationDataRequest::uploadUserOperationDataWithBody(
        body,
        [id](const std::optional<VBUserOperationResult>&) {
            plat::log("===");
            // Opened again for the callback, which holds no database from the outer call.
            auto opened = plat::store::Database::openDefault();
            if (!opened) {
                plat::logf("realm error : %s", opened.error().describe().c_str());
                return;
            }
            auto db = *opened;
            // The record is fetched afresh inside the write, so only isUploaded changes and the
            // other fields keep what the database holds by then.
            auto st = db->write([&] {
                // The record may be gone meanwhile (the database was emptied): nothing to mark.
                if (auto rec = db->objectForPrimaryKey<VBStaticInfoItem>(id)) {
                    rec->isUploaded = true;
                    db->addOrUpdate(*rec);
                }
            });
            if (!st) {
                plat::logf("realm error : %s", st.error().describe().c_str());
            }
        },
        [](const plat::Error&) { plat::log("----"); });
}

// Only sums are stored; the mean is worked out when the day is sent. Times of 0.2 and 0.4 seconds
// give a total of 0.6 and a count of 2, sent as 0.3.
void VBStaticInfoManager::addResponseTime(double seconds) {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::logf("realm error : %s", opened.error().describe().c_str());
        return;
    }
    auto db = *opened;
    const std::string today = VBStaticInfoItem::today();
    auto rows =
        db->objects<VBStaticInfoItem>().where(plat::store::field("uploadTime") == today).all();
    // Without this test rows.back() would be called on an empty vector, which is undefined.
    if (rows.empty()) {
        return;
    }
    VBStaticInfoItem rec = rows.back();
    // Total and count change in the same write, because the mean is right only while they cover
    // the same measurements.
    db->write([&] {
        rec.responseTotalTime += seconds;
        rec.responseCount += 1;
        db->addOrUpdate(rec);
    });
}
