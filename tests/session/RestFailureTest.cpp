// How the REST layer reports what goes wrong: the token hook on -1004, the errors of a failed
// transport, a bad status, a wrong content type and a body that is no JSON, the re-reading of
// a "get_space" body, the serial number rules, chains, batches and cancelling.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/foundation/Crypto.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "session/VBBatchRequest.h"
#include "session/VBChainRequest.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceResults.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBImageInfoModel.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBTaskRecords.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/session/support/RestFixture.h"

namespace sessiontest {
namespace {

using Fault = boxsim::BoxSim::Fault;

// For tests that need just some request: it takes no parameter besides its action, and its reply
// carries the box's serial number, by which a real answer can be recognised.
VBRequestParam sysInfo() {
    return with<VBRequestParam>("get_sys_info", "1.0");
}

class RestFailureTest : public RestFixture {
  protected:
    void SetUp() override {
        RestFixture::SetUp();
        // Counts the posts of the notification. The handler uses this object, so the observer
        // token is a member and is dropped in TearDown before the base fixture goes.
        tokenObserver = plat::NotificationCenter::defaultCenter().addObserver(
            kTokenInvalidNotification, [this](const plat::Notification&) { ++tokenPosts; });
    }
    void TearDown() override {
        tokenObserver.reset();
        RestFixture::TearDown();
    }

    // A request built by hand, as chains and batches take them.
    std::shared_ptr<VBHttpRequest> handMade(const VBRequestParam& p, const char* module) {
        // The path becomes version and module, such as 1.0/config; the version is dereferenced, so
        // the record must have one. argumentDictionary reads the access token here, when the
        // request is built and not when it is sent, so a token set later is not in it.
        auto r = VBHttpRequest::request();
        r->path = *p.urlVersion + "/" + module;
        r->arguments = p.argumentDictionary();
        return r;
    }

    int tokenPosts = 0;
    plat::ObserverToken tokenObserver;
};

TEST_F(RestFailureTest, RejectedTokenPostsOnceAndStillReachesTheCaller) {
    // The client keeps its token, which the box no longer accepts and answers with -1004.
    box->revokeTokens();
    plat::testing::LogCapture log;

    Outcome mapped;
    VBHttpRequest::deviceInfoWithParam(sysInfo(), mapped.result<VBDeviceInfoResult>(),
                                       mapped.failure());
    ASSERT_TRUE(wait(mapped));
    // The refusal is a complete reply, so the success callback gets it with its code; the
    // notification comes on top of that and does not replace it.
    EXPECT_EQ(mapped.successes, 1);
    EXPECT_EQ(mapped.record["code"].asInt(), -1004);
    EXPECT_EQ(tokenPosts, 1);
    EXPECT_TRUE(log.contains("accessToken失效---1.0/config"));

    // Replies that are no VBRequestResult record post nothing: raw JSON, the picture record.
    Outcome raw;
    VBHttpRequest::getTaskListAndProgressWithParam(
        with<VBGetTaskListAndProgressParam>("get_multi_task_list", "1.1"), raw.raw(),
        raw.failure());
    Outcome picture;
    auto pp = with<VBImageInfoParam>("get_picture_information", "1.1");
    // No such picture was put on the box; the token is refused before the path matters, so the
    // code is still -1004.
    pp.path = "/drives/disk_a/p.png";
    VBHttpRequest::imageInfoWithParam(pp, picture.result<VBImageInfoModel>(), picture.failure());
    ASSERT_TRUE(wait(raw) && wait(picture));
    EXPECT_EQ(raw.json["code"].asInt(), -1004);
    EXPECT_EQ(picture.successes, 1);
    EXPECT_EQ(picture.record["code"].asInt(), -1004);
    EXPECT_EQ(tokenPosts, 1);

    // Nor do chained requests.
    bool finished = false;
    auto chain = VBChainRequest::chain();
    chain->addRequest(handMade(sysInfo(), "config"));
    // A chain does not stop at the code either: the -1004 reply counts as finished.
    chain->chainRequestFinished = [&](VBChainRequest&) { finished = true; };
    chain->start();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(chain->requestArray()[0]->responseJSONObject()["code"].asInt(), -1004);
    EXPECT_EQ(tokenPosts, 1);
}

TEST_F(RestFailureTest, EachKindOfFailureReachesTheFailureCallbackWithItsCode) {
    // Each row sets up one way to fail. arrange runs after the box has been restarted and before
    // the request goes out; domain and code are what the failure callback must then report.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool direct;  // to the box itself, not through the relay (transport faults)
        const char* domain;
        long code;
    } cases[] = {
        {"no one listens", [this] { box->stop(); }, true, plat::kURLErrorDomain,
         plat::urlerror::kCannotConnectToHost},
        {"connection cut in the reply",
         [this] { box->addFault(Fault::cutAfter("get_sys_info", 5)); }, true, plat::kURLErrorDomain,
         plat::urlerror::kNetworkConnectionLost},
        {"status 500 with a JSON body",
         [this] { box->addFault(Fault::status("get_sys_info", 500)); }, false,
         kVBRequestValidationErrorDomain, kVBRequestValidationErrorInvalidStatusCode},
        {"status 404", [this] { box->addFault(Fault::status("get_sys_info", 404)); }, false,
         kVBRequestValidationErrorDomain, kVBRequestValidationErrorInvalidStatusCode},
        {"JSON cut short", [this] { box->addFault(Fault::truncated("get_sys_info")); }, false,
         plat::kJSONErrorDomain, kVBJSONReadingErrorCode},
        {"an HTML page", [this] { box->addFault(Fault::garbage("get_sys_info")); }, false,
         plat::kURLErrorDomain, plat::urlerror::kCannotDecodeContentData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh box per case: one case stops it.
        box->stop();
        // A fault left over from the previous row could fail this one in its place.
        box->clearFaults();
        ASSERT_TRUE(box->start());
        // The relay is made anew for the port the box has after this start.
        recorder = std::make_unique<BoxRecorder>(box->httpPort());
        ASSERT_TRUE(recorder->start());
        // A token issued after the restart, so the failure seen is the arranged one and not a
        // -1004.
        token = box->issueToken();
        VBUserEntity::sharedEntity().setAccessToken(token);
        // Chosen before arrange runs, because the first row stops the box there and the box's
        // address is read here.
        VBRequestAgent::sharedAgent().setBaseUrl(c.direct ? box->httpBaseUrl()
                                                          : recorder->baseUrl());
        // Has to come after the setup: the restart and clearFaults above would undo it.
        c.arrange();
        Outcome o;
        VBHttpRequest::deviceInfoWithParam(sysInfo(), o.result<VBDeviceInfoResult>(), o.failure());
        ASSERT_TRUE(wait(o));
        clock->runUntilIdle();
        EXPECT_EQ(o.successes, 0);
        ASSERT_EQ(o.failures, 1);
        EXPECT_EQ(o.error->domain, c.domain);
        // For the status 500 row the code is that of the status, although the body is JSON.
        EXPECT_EQ(o.error->code, c.code) << o.error->describe();
    }
    EXPECT_EQ(tokenPosts, 0);
}

TEST_F(RestFailureTest, AnEmptyBodyIsSuccessWithoutARecord) {
    for (const char* body : {"", " "}) {
        recorder->setScript([body](const BoxRecorder::Seen&) {
            // text/plain is accepted when there is nothing in it, whether the body is empty or a
            // single space.
            return BoxRecorder::Canned{200, "text/plain", body};
        });
        Outcome o;
        auto p = with<VBFileMetaParam>("get_info", "1.0");
        p.path = "/drives/disk_a";
        VBHttpRequest::fileMetaWithParam(p, o.result<VBFileMetaResult>(), o.failure());
        ASSERT_TRUE(wait(o));
        EXPECT_EQ(o.successes, 1);
        // The success callback of a mapped operation may therefore be handed no record and has to
        // check for that.
        EXPECT_TRUE(o.nullRecord);
    }
    EXPECT_EQ(tokenPosts, 0);
}

// UTF-16 text of ASCII/BMP JSON, little- or big-endian, with or without a byte-order mark.
std::string utf16(const std::string& ascii, bool little, bool bom) {
    // Pairs each byte with a zero byte, which is right for ASCII input only. The character { is 7B
    // 00 in little-endian and 00 7B in big-endian order; the mark goes first if asked for.
    std::string out;
    if (bom) {
        out += little ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
    }
    for (char c : ascii) {
        // The braces matter: they give the two characters listed, whereas c and a zero in
        // parentheses would mean c copies of the zero byte.
        out += little ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
}

TEST_F(RestFailureTest, GetSpaceRereadsABodyThatIsNoUtf8Json) {
    // total_space does not fit 32 bits and used is a number written as text; both must come out as
    // numbers after the re-reading.
    const std::string json =
        R"({"code":0,"disk_list":[{"disk_type":"disk_a","disk_path":"/drives/disk_a",)"
        R"("total_space":2000398934016,"used":"4096"}]})";
    // The first four bodies hold the same JSON and must give the same record. The last three fail
    // in different ways: nine bytes cannot be UTF-16 pairs, "disk list" decodes but is no JSON,
    // and D800 is half of a surrogate pair with { after it instead of the other half.
    struct Case {
        const char* name;
        std::string body;
        bool readable;
    } cases[] = {
        {"UTF-16LE with a byte-order mark", utf16(json, true, true), true},
        {"UTF-16BE with a byte-order mark", utf16(json, false, true), true},
        {"UTF-16LE without a mark", utf16(json, true, false), true},
        {"UTF-16BE without a mark", utf16(json, false, false), true},
        {"bytes of odd length that are no UTF-8", std::string("{\"code\":\xff", 9), false},
        {"UTF-16 of something that is no JSON", utf16("disk list", true, true), false},
        {"a lone surrogate", std::string("\xFF\xFE\x00\xD8{\x00", 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One empty entry beforehand. After an unreadable body it must still be there; after a
        // readable one the list has one entry again, so only the path shows that it was replaced.
        VBM5DeviceEntity::sharedEntity().setDiskList({VBCertainDiskInfoResult{}});
        // c refers to an element of cases, which lives until the test ends, so the script may hold
        // it by reference.
        recorder->setScript([&c](const BoxRecorder::Seen&) {
            return BoxRecorder::Canned{200, "application/json", c.body};
        });
        Outcome o;
        VBHttpRequest::allDisksInfoWithParam(with<VBRequestParam>("get_space", "1.0"),
                                             o.result<VBAllDisksInfoResult>(), o.failure());
        ASSERT_TRUE(wait(o));
        clock->runUntilIdle();
        EXPECT_EQ(o.successes + o.failures, 1);
        const auto disks = VBM5DeviceEntity::sharedEntity().diskList();
        if (c.readable) {
            ASSERT_EQ(o.successes, 1);
            ASSERT_EQ(o.record["disk_list"].size(), 1u);
            EXPECT_EQ(o.record["disk_list"][0]["total_space"].asInt64(), 2000398934016);
            EXPECT_EQ(o.record["disk_list"][0]["used"].asInt64(), 4096);  // numeric text
            ASSERT_EQ(disks.size(), 1u);
            EXPECT_EQ(disks[0].disk_path, "/drives/disk_a");
        } else {
            // Nothing readable: the caller hears the first error, and the disks stay.
            ASSERT_EQ(o.failures, 1);
            EXPECT_EQ(o.error->code, kVBJSONReadingErrorCode);
            EXPECT_EQ(disks.size(), 1u);
        }
    }

    // A reply without "disk_list" empties the current box's list.
    recorder->setScript([](const BoxRecorder::Seen&) {
        return BoxRecorder::Canned{200, "application/json", R"({"code":0})"};
    });
    Outcome o;
    VBHttpRequest::allDisksInfoWithParam(with<VBRequestParam>("get_space", "1.0"),
                                         o.result<VBAllDisksInfoResult>(), o.failure());
    ASSERT_TRUE(wait(o));
    EXPECT_EQ(o.successes, 1);
    EXPECT_TRUE(VBM5DeviceEntity::sharedEntity().diskList().empty());
}

TEST_F(RestFailureTest, WithoutACurrentBoxNoProxyTargetIsSent) {
    VBDeviceRLMManager::defaultManager().setCurrentSn("");
    // With a serial number these three would carry it in different places: the GET among its
    // arguments, the POST in path and body, the task list in its path.
    Outcome get;
    VBHttpRequest::deviceInfoWithParam(sysInfo(), get.result<VBDeviceInfoResult>(), get.failure());
    Outcome post;
    auto m = with<VBModifyAccountParam>("change_account", "1.1");
    m.userName = "admin";
    VBHttpRequest::modifyAccountWithParam(m, post.result<VBModifyAccountResult>(), post.failure());
    Outcome task;
    VBHttpRequest::getTaskListAndProgressWithParam(
        with<VBGetTaskListAndProgressParam>("get_multi_task_list", "1.1"), task.raw(),
        task.failure());
    ASSERT_TRUE(wait(get) && wait(post) && wait(task));
    for (const auto& s : recorder->seen()) {
        SCOPED_TRACE(s.target);
        EXPECT_EQ(s.target.find("PROXY_TARGET"), std::string::npos);
        // An absent text put into a URL by formatting could show up as "(null)".
        EXPECT_EQ(s.target.find("(null)"), std::string::npos);
        EXPECT_EQ(s.body.find("PROXY_TARGET"), std::string::npos);
    }
    // Without this count the loop would also pass if no request had been recorded.
    EXPECT_EQ(recorder->seen().size(), 3u);
}

TEST_F(RestFailureTest, AChainStopsAtItsFirstFailure) {
    // The last argument limits the fault to one request, so the second chain below finds mkdir
    // working.
    box->addFault(Fault::status("mkdir", 500, 1));  // the first mkdir fails...
    std::vector<std::string> ran;
    VBHttpRequest* failedOne = nullptr;
    bool finished = false;
    auto chain = VBChainRequest::chain();
    chain->path = "/drives/disk_a/p/q";
    auto info = handMade(sysInfo(), "config");
    // The callback of a single request runs when that request has succeeded, so ran lists the
    // successes in order.
    chain->addRequest(info, [&](VBChainRequest&, VBHttpRequest&) { ran.push_back("info"); });
    for (const char* level : {"/drives/disk_a/p", "/drives/disk_a/p/q"}) {
        auto p = with<VBCreateFolderParam>("mkdir", "1.0");
        p.path = level;
        // level is captured by value because the callback runs after the loop has moved on; the
        // rest is captured by reference and outlives the chain's run.
        chain->addRequest(handMade(p, "file"),
                          [&, level](VBChainRequest&, VBHttpRequest&) { ran.push_back(level); });
    }
    chain->chainRequestFinished = [&](VBChainRequest&) { finished = true; };
    // The chain keeps its requests, so the address stays valid for as long as chain does.
    chain->chainRequestFailed = [&](VBChainRequest&, VBHttpRequest& r) { failedOne = &r; };
    chain->start();
    ASSERT_TRUE(waitUntil([&] { return failedOne != nullptr; }));
    // Gives a third request the chance to go out, which the checks below would then notice.
    clock->runUntilIdle();
    EXPECT_FALSE(finished);
    EXPECT_EQ(ran, std::vector<std::string>{"info"});
    EXPECT_EQ(failedOne, chain->requestArray()[1].get());
    ASSERT_TRUE(failedOne->error());
    EXPECT_EQ(failedOne->error()->code, kVBRequestValidationErrorInvalidStatusCode);
    EXPECT_EQ(recorder->seen().size(), 2u);  // the last level was never sent
    EXPECT_EQ(chain->path, "/drives/disk_a/p/q");

    // The same chain shape without a fault runs to its end, in order.
    ran.clear();
    auto again = VBChainRequest::chain();
    for (const char* level : {"/drives/disk_a/p", "/drives/disk_a/p/q"}) {
        auto p = with<VBCreateFolderParam>("mkdir", "1.0");
        p.path = level;
        again->addRequest(handMade(p, "file"),
                          [&, level](VBChainRequest&, VBHttpRequest&) { ran.push_back(level); });
    }
    again->chainRequestFinished = [&](VBChainRequest&) { finished = true; };
    again->start();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"/drives/disk_a/p", "/drives/disk_a/p/q"}));
    EXPECT_TRUE(std::filesystem::is_directory(box->localPath("/drives/disk_a/p/q")));
}

TEST_F(RestFailureTest, ABatchSucceedsWhenAllDoAndFailsOnceOtherwise) {
    int successes = 0;
    int failures = 0;
    auto ok = VBBatchRequest::batch({handMade(sysInfo(), "config"),
                                     handMade(with<VBRequestParam>("get_space", "1.0"), "quota")});
    ok->startWithCompletionBlockWithSuccess([&](VBBatchRequest&) { ++successes; },
                                            [&](VBBatchRequest&) { ++failures; });
    ASSERT_TRUE(waitUntil([&] { return successes + failures > 0; }));
    EXPECT_EQ(successes, 1);
    // Replies are found by the position in which the requests were given: config is 0 and quota is
    // 1.
    EXPECT_EQ(ok->requestArray()[0]->responseJSONObject()["serial_number"].asString(), serial);
    EXPECT_EQ(ok->requestArray()[1]->responseJSONObject()["disk_list"].size(), 4u);

    successes = failures = 0;
    // Only the second request is made to fail, and that alone must fail the whole batch.
    box->addFault(Fault::status("get_space", 503));
    auto bad = VBBatchRequest::batch({handMade(sysInfo(), "config"),
                                      handMade(with<VBRequestParam>("get_space", "1.0"), "quota")});
    bad->startWithCompletionBlockWithSuccess([&](VBBatchRequest&) { ++successes; },
                                             [&](VBBatchRequest&) { ++failures; });
    ASSERT_TRUE(waitUntil([&] { return successes + failures > 0; }));
    // The condition is never true, so the clock runs the full 0.3 seconds and a second callback
    // would be counted.
    clock->runUntil([] { return false; }, 0.3);  // nothing more may arrive
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(failures, 1);
    ASSERT_TRUE(bad->failedRequest());
    EXPECT_EQ(bad->failedRequest(), bad->requestArray()[1]);
}

TEST_F(RestFailureTest, ACancelledRequestCallsNothing) {
    box->addFault(Fault::stalled("get_sys_info"));
    Outcome o;
    auto r = handMade(sysInfo(), "config");
    r->startWithCompletionBlockWithSuccess(
        [&](const std::shared_ptr<VBHttpRequest>&) { ++o.successes; },
        [&](const std::shared_ptr<VBHttpRequest>&) { ++o.failures; });
    // Waits until the box holds the request, so stop meets one that is under way and not one still
    // to be sent.
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    r->stop();
    // The count has to drop inside stop, before the clock runs again.
    EXPECT_EQ(VBRequestAgent::sharedAgent().runningRequestCount(), 0u);
    // Lets the held reply go after the stop; it must find no callback to run.
    box->releaseStalls();
    clock->runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(o.done());
}

TEST_F(RestFailureTest, BeforeABaseUrlIsSetNothingIsSent) {
    VBRequestAgent::sharedAgent().setBaseUrl("");
    // The version is the first piece of the path; one that reads as a loopback host keeps a
    // layer that guessed a server from it on this machine.
    Outcome o;
    VBHttpRequest::deviceInfoWithParam(with<VBRequestParam>("get_sys_info", "127.0.0.9"),
                                       o.result<VBDeviceInfoResult>(), o.failure());
    EXPECT_FALSE(o.done());  // never inside the call
    ASSERT_TRUE(wait(o));
    clock->runUntilIdle();
    EXPECT_EQ(o.successes, 0);
    ASSERT_EQ(o.failures, 1);
    EXPECT_EQ(o.error->domain, plat::kURLErrorDomain);
    EXPECT_EQ(o.error->code, plat::urlerror::kUnsupportedURL);
    // The request that could not be sent must not stay counted as running.
    EXPECT_EQ(VBRequestAgent::sharedAgent().runningRequestCount(), 0u);

    // Cancelled before its turn: no callback.
    Outcome cancelled;
    auto r = handMade(sysInfo(), "config");
    r->startWithCompletionBlockWithSuccess(
        [&](const std::shared_ptr<VBHttpRequest>&) { ++cancelled.successes; },
        [&](const std::shared_ptr<VBHttpRequest>&) { ++cancelled.failures; });
    // The start has not reported its failure yet, since that waits for the clock to run; stop has
    // to withdraw it.
    r->stop();
    clock->runUntilIdle();
    EXPECT_FALSE(cancelled.done());
    EXPECT_TRUE(recorder->seen().empty());
}

TEST_F(RestFailureTest, ARequestStoppedAndStartedAgainEndsOnceWithItsNewReply) {
    box->addFault(Fault::stalled("get_sys_info"));  // the first one only
    Outcome first;
    // The same object is started twice, so the late end of the first start could be taken for that
    // of the second.
    auto r = handMade(sysInfo(), "config");
    r->startWithCompletionBlockWithSuccess(
        [&](const std::shared_ptr<VBHttpRequest>&) { ++first.successes; },
        [&](const std::shared_ptr<VBHttpRequest>&) { ++first.failures; });
    ASSERT_TRUE(waitUntil([&] { return box->stalledRequests() == 1; }));
    r->stop();
    // The stopped start's end (a cancel) must not end the new start.
    Outcome again;
    r->startWithCompletionBlockWithSuccess(
        [&](const std::shared_ptr<VBHttpRequest>&) { ++again.successes; },
        [&](const std::shared_ptr<VBHttpRequest>& failed) {
            ++again.failures;
            again.error = failed->error();
        });
    ASSERT_TRUE(wait(again));
    // Released only after the second start is done, so the held reply belongs to a start that no
    // longer counts.
    box->releaseStalls();
    clock->runUntil([] { return false; }, 0.3);  // nothing more may arrive
    EXPECT_FALSE(first.done());
    EXPECT_EQ(again.failures, 0) << (again.error ? again.error->describe() : "");
    EXPECT_EQ(again.successes, 1);
    EXPECT_EQ(r->responseJSONObject()["serial_number"].asString(), serial);
}

TEST_F(RestFailureTest, AnOperationCalledOnAQueueAnswersOnTheMainThread) {
    // The device-task manager calls the task operations from its serial queue.
    plat::DispatchQueue queue("com.corvina.gcd.taskDispathQueue");
    Outcome o;
    // Starts as false, so a callback that never ran cannot pass.
    bool onMain = false;
    queue.sync([&] {
        VBHttpRequest::deviceInfoWithParam(
            sysInfo(),
            [&](std::shared_ptr<VBDeviceInfoResult> r) {
                onMain = plat::isMainThread();
                // Handing the record on to the Outcome is what lets wait(o) end.
                o.result<VBDeviceInfoResult>()(std::move(r));
            },
            o.failure());
    });
    ASSERT_TRUE(wait(o));
    EXPECT_EQ(o.successes, 1);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(o.record["serial_number"].asString(), serial);
}

TEST_F(RestFailureTest, AThumbnailIsTheBodyOfAWholeReplyOnly) {
    // A picture reply is no JSON: with status 200 its bytes still reach success.
    const std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4000, 'j');
    // The body has 4004 bytes, and its first byte cannot occur in UTF-8, so reading it as JSON
    // text must fail.
    recorder->setScript([&](const BoxRecorder::Seen&) {
        return BoxRecorder::Canned{200, "image/jpeg", picture};
    });
    auto p = with<VBDownloadThumbnailParam>("get_thumbnail", "1.1");
    p.path = "/drives/disk_a/a.jpg";
    Outcome whole;
    VBHttpRequest::downloadThumbnailWithparam(p, whole.data(), whole.failure());
    ASSERT_TRUE(wait(whole));
    EXPECT_EQ(whole.successes, 1);
    EXPECT_EQ(whole.bytes, picture);

    // The box has no thumbnail (404): failure.
    recorder->setScript({});
    Outcome missing;
    VBHttpRequest::downloadThumbnailWithparam(p, missing.data(), missing.failure());
    ASSERT_TRUE(wait(missing));
    EXPECT_EQ(missing.failures, 1);
    EXPECT_EQ(missing.error->code, kVBRequestValidationErrorInvalidStatusCode);

    // A reply cut short after its status 200 is no picture: failure, not half a picture.
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpBaseUrl());
    const std::string boxPath = "/drives/disk_a/pic.jpg";
    putBoxFile(boxPath, picture);
    p.path = boxPath;
    {
        // With the thumbnail stored under the MD5 of its path, the reply would be whole without
        // the fault below.
        auto file = std::filesystem::path(box->config().root) / ".boxsim" / "thumbs" /
                    plat::md5Hex(boxPath);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << picture;
    }
    // Cuts well inside the 4004 bytes of the picture, after the status has gone out.
    box->addFault(Fault::cutAfter("get_thumbnail", 1000));
    Outcome cut;
    VBHttpRequest::downloadThumbnailWithparam(p, cut.data(), cut.failure());
    ASSERT_TRUE(wait(cut));
    EXPECT_EQ(cut.successes, 0);
    ASSERT_EQ(cut.failures, 1);
    EXPECT_EQ(cut.error->domain, plat::kURLErrorDomain);
}

TEST_F(RestFailureTest, TheBaseUrlOfALoginGoesToTheBoxOrTheProxyOverTls) {
    auto& settings = VBURLEntity::sharedInstance();
    auto& agent = VBRequestAgent::sharedAgent();
    // Connect type and port are set before prepareForBoxAddress, which makes the base URL from the
    // address and this port.
    settings.setConnectType(VBConnectTypeM2MRelay);
    settings.setHttpsPort(std::to_string(box->httpsPort()));

    // Before a login the layer verifies certificates: the box's self-signed one fails.
    agent.setBaseUrl(box->httpsBaseUrl());
    Outcome refused;
    VBHttpRequest::deviceInfoWithParam(sysInfo(), refused.result<VBDeviceInfoResult>(),
                                       refused.failure());
    ASSERT_TRUE(wait(refused));
    EXPECT_EQ(refused.failures, 1);

    // This one call sets the agent's base URL, stores it for settings.url() and makes the agent
    // accept any certificate, which is why the same request now succeeds against the self-signed
    // one.
    agent.prepareForBoxAddress("127.0.0.1");
    const std::string direct = "https://127.0.0.1:" + std::to_string(box->httpsPort()) + "/rest/";
    EXPECT_EQ(agent.baseUrl(), direct);
    EXPECT_EQ(settings.url(), direct);
    EXPECT_TRUE(agent.acceptsAnyCertificate());
    Outcome tls;
    VBHttpRequest::deviceInfoWithParam(sysInfo(), tls.result<VBDeviceInfoResult>(), tls.failure());
    ASSERT_TRUE(wait(tls));
    ASSERT_EQ(tls.successes, 1) << (tls.error ? tls.error->describe() : "");
    EXPECT_EQ(tls.record["serial_number"].asString(), serial);

    // With a proxy server the base URL is the proxy's, and url() keeps the box's.
    settings.setProxyServer("localhost");
    settings.setProxyPort(box->httpsPort());
    // The box address is one reserved for documentation, so a successful reply below must have
    // come by way of the proxy's address.
    agent.prepareForBoxAddress("192.0.2.1");
    EXPECT_EQ(agent.baseUrl(), "https://localhost:" + std::to_string(box->httpsPort()) + "/rest/");
    // With a proxy the call leaves url() as the earlier call set it; the new box address does not
    // appear there.
    EXPECT_EQ(settings.url(), direct);
    Outcome proxied;
    VBHttpRequest::deviceInfoWithParam(sysInfo(), proxied.result<VBDeviceInfoResult>(),
                                       proxied.failure());
    ASSERT_TRUE(wait(proxied));
    EXPECT_EQ(proxied.successes, 1) << (proxied.error ? proxied.error->describe() : "");
}

}  // namespace
}  // namespace sessiontest
