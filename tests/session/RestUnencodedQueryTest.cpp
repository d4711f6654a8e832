// Bytes the REST layer leaves unencoded in query values ("?" and "/") reach boxsim as they
// are, over HTTP and over HTTPS, and the kept-alive connection serves the calls after them.

#include <gtest/gtest.h>

#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestAgent.h"
#include "tests/session/support/RestFixture.h"

namespace sessiontest {
namespace {

class RestUnencodedQueryTest : public RestFixture {};

TEST_F(RestUnencodedQueryTest, QuestionMarksInValuesOverHttpAndHttps) {
    putBoxFile("/drives/disk_a/q/what?.txt", "twelve bytes");
    for (const std::string& base : {box->httpBaseUrl(), box->httpsBaseUrl()}) {
        SCOPED_TRACE(base);
        VBRequestAgent::sharedAgent().setBaseUrl(base);
        VBRequestAgent::sharedAgent().setAcceptAnyCertificate(true);
        // Several rounds on the same kept-alive connection: each call is answered for itself.
        for (int round = 0; round < 3; ++round) {
            Outcome info;
            auto p = with<VBFileMetaParam>("get_info", "1.0");
            p.path = "/drives/disk_a/q/what?.txt";
            VBHttpRequest::fileMetaWithParam(p, info.result<VBFileMetaResult>(), info.failure());
            ASSERT_TRUE(wait(info));
            ASSERT_EQ(info.successes, 1) << (info.error ? info.error->describe() : "");
            EXPECT_EQ(info.record["code"].asInt(), 0);
            EXPECT_EQ(info.record["size"].asInt(), 12);

            Outcome mk;
            auto m = with<VBCreateFolderParam>("mkdir", "1.0");
            m.path = "/drives/disk_a/q/new?" + std::to_string(round) + base.substr(0, 5);
            VBHttpRequest::createFolderWithParam(m, mk.result<VBCreateFolderResult>(),
                                                 mk.failure());
            ASSERT_TRUE(wait(mk));
            ASSERT_EQ(mk.successes, 1) << (mk.error ? mk.error->describe() : "");
            EXPECT_EQ(mk.record["code"].asInt(), 0);
            EXPECT_TRUE(std::filesystem::is_directory(box->localPath(*m.path)));
        }
    }
}

}  // namespace
}  // namespace sessiontest
