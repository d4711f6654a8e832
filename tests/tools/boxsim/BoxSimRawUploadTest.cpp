// The raw-socket upload on boxsim's HTTP port: hand-made head, "200 OK", body, bare JSON reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "tests/tools/boxsim/BoxClient.h"

namespace fs = std::filesystem;

namespace boxtest {
namespace {

using Fault = boxsim::BoxSim::Fault;

// One TCP connection to the box, as the raw uploader uses it.
class RawConnection {
  public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // What arrived before, else whatever arrives within 10 s (empty when the box closed or said
    // nothing).
    std::string read() {
        if (!pending_.empty()) {
            return std::exchange(pending_, {});
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            return {};
        }
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // The go-ahead the box answers a good head with; whatever came with it in the same read
    // (the reply, when there is no body to send) is kept for the next read.
    bool readGoAhead() {
        static const std::string kGoAhead = "HTTP/1.1 200 OK\r\n\r\n";
        std::string got;
        for (int i = 0; i < 16 && got.size() < kGoAhead.size(); ++i) {
            const std::string more = read();
            if (more.empty()) {
                break;
            }
            got += more;
        }
        if (got.compare(0, kGoAhead.size(), kGoAhead) != 0) {
            pending_ = got;
            return false;
        }
        pending_ = got.substr(kGoAhead.size());
        return true;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

class BoxSimRawUpload : public BoxSimFixture {
  protected:
    std::string head(const std::string& path, uint64_t length, const std::string& token) {
        const std::string target = "/rest/1.0/file?access_token=" + token +
                                   "&action=upload&path=" + BoxClient::encode(path) +
                                   "&append=yes&mtime=1600000000&enable_md5=no&temp_suffix=bk7";
        const std::string host = "127.0.0.1:" + std::to_string(box->httpPort());
        return "POST " + target + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" +
               "Content-Type: multipart/form-data; boundary=\r\n" + "Connection: keep-alive\r\n" +
               "Accept: */*\r\n" +
               "User-Agent: Corvina/1.1.0 (iPhone; iOS 10.2.1; Scale/2.00)\r\n" +
               "Accept-Language: zh-Hans-CN;q=1, en-CN;q=0.9, zh-Hant-HK;q=0.8, de-CN;q=0.7, "
               "ko-CN;q=0.6\r\n" +
               "Content-Length: " + std::to_string(length) + "\r\n" +
               "Accept-Encoding: gzip, deflate\r\n\r\n";
    }
    static Json::Value json(const std::string& text) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string err;
        r->parse(text.data(), text.data() + text.size(), &v, &err);
        return v;
    }
    // Head, go-ahead, body in chunks of 204,800 bytes, reply.
    Json::Value upload(const std::string& path, const std::string& body) {
        RawConnection c(box->httpPort());
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(head(path, body.size(), client->token)));
        EXPECT_TRUE(c.readGoAhead()) << c.read();
        for (size_t off = 0; off < body.size(); off += 204800) {
            EXPECT_TRUE(c.send(body.substr(off, 204800)));
        }
        return json(c.read());
    }
};

TEST_F(BoxSimRawUpload, WholeFileAndResumeFromThePartial) {
    const std::string data = randomBytes(500000, 11);
    auto whole = upload("/drives/disk_a/Backup/a b.bin", data);
    EXPECT_FALSE(whole.isMember("code")) << "a finished upload's reply has no code";
    EXPECT_EQ(whole["size"].asInt64(), 500000);
    EXPECT_EQ(whole["path"].asString(), "/drives/disk_a/Backup/a b.bin");
    EXPECT_EQ(readFile(local("/drives/disk_a/Backup/a b.bin")), data);

    // 300,000 bytes arrived earlier; the rest comes now.
    writeFile(local("/drives/disk_a/Backup/c.bin.temptd_bk7"), data.substr(0, 300000));
    auto resumed = upload("/drives/disk_a/Backup/c.bin", data.substr(300000));
    EXPECT_EQ(resumed["size"].asInt64(), 500000);
    EXPECT_EQ(readFile(local("/drives/disk_a/Backup/c.bin")), data);
    EXPECT_FALSE(fs::exists(local("/drives/disk_a/Backup/c.bin.temptd_bk7")));

    // Everything had arrived: an empty body promotes the partial at once.
    writeFile(local("/drives/disk_a/Backup/d.bin.temptd_bk7"), data);
    EXPECT_EQ(upload("/drives/disk_a/Backup/d.bin", "")["size"].asInt64(), 500000);
    EXPECT_EQ(readFile(local("/drives/disk_a/Backup/d.bin")), data);
}

TEST_F(BoxSimRawUpload, RefusedTokenGetsABareJsonReplyInsteadOfTheGoAhead) {
    RawConnection c(box->httpPort());
    ASSERT_TRUE(c.send(head("/drives/disk_a/x.bin", 10, "bad-token")));
    const std::string reply = c.read();
    EXPECT_EQ(reply.find("200 OK"), std::string::npos);
    EXPECT_EQ(json(reply)["code"].asInt(), -1004);
    EXPECT_FALSE(fs::exists(local("/drives/disk_a/x.bin.temptd_bk7")));
}

TEST_F(BoxSimRawUpload, DroppedConnectionKeepsWhatArrived) {
    const std::string data = randomBytes(400000, 5);
    {
        RawConnection c(box->httpPort());
        ASSERT_TRUE(c.send(head("/drives/disk_a/e.bin", data.size(), client->token)));
        ASSERT_NE(c.read().find("200 OK"), std::string::npos);
        ASSERT_TRUE(c.send(data.substr(0, 150000)));
    }  // closed mid-body
    // get_info of a partial answers once the upload writing it has ended.
    auto info =
        client->get("file", {{"action", "get_info"}, {"path", "/drives/disk_a/e.bin.temptd_bk7"}});
    EXPECT_EQ(info.json["size"].asInt64(), 150000);
    EXPECT_FALSE(fs::exists(local("/drives/disk_a/e.bin")));
    EXPECT_EQ(upload("/drives/disk_a/e.bin", data.substr(150000))["size"].asInt64(), 400000);
    EXPECT_EQ(readFile(local("/drives/disk_a/e.bin")), data);
}

TEST_F(BoxSimRawUpload, GarbageReplyFault) {
    box->addFault(Fault::garbage("upload"));
    auto reply = upload("/drives/disk_a/g.bin", "abc");
    EXPECT_TRUE(reply.isNull());
    EXPECT_EQ(readFile(local("/drives/disk_a/g.bin")), "abc");  // stored, only the answer is bad
}

// The reply faults a raw uploader has to cope with, and the journal of what arrived.
TEST_F(BoxSimRawUpload, ReplyFaultsAndJournal) {
    const std::string data = randomBytes(250000, 3);
    const std::string path = "/drives/disk_a/上传/f.bin";  // the reply's path holds UTF-8
    {
        box->addFault(Fault::rawReply(Fault::Raw::SplitInUtf8));
        RawConnection c(box->httpPort());
        ASSERT_TRUE(c.send(head(path, data.size(), client->token)));
        ASSERT_TRUE(c.readGoAhead());
        ASSERT_TRUE(c.send(data));
        const std::string first = c.read();
        ASSERT_FALSE(first.empty());
        // Cut right after the lead byte of the first multi-byte sequence.
        EXPECT_GE(static_cast<unsigned char>(first.back()), 0xC0);
        const std::string whole = first + c.read();
        EXPECT_EQ(json(whole)["size"].asInt64(), 250000);
    }
    {
        box->addFault(Fault::rawReply(Fault::Raw::None));
        RawConnection c(box->httpPort());
        ASSERT_TRUE(c.send(head(path, 10, client->token)));
        ASSERT_TRUE(c.readGoAhead());
        ASSERT_TRUE(c.send(data.substr(0, 10)));
        EXPECT_EQ(c.read(), "");  // closed without a word
        EXPECT_EQ(readFile(local(path)), data.substr(0, 10));
    }
    {
        box->addFault(Fault::rawReply(Fault::Raw::OddHead));
        RawConnection c(box->httpPort());
        ASSERT_TRUE(c.send(head(path, 10, client->token)));
        const std::string answer = c.read();
        EXPECT_EQ(answer.find("200 OK"), std::string::npos);
        EXPECT_TRUE(json(answer).isNull());
    }
    auto j = box->journal();
    ASSERT_EQ(j.size(), 2u);  // the odd head never got to a body
    EXPECT_EQ(j[0].action, "upload");
    EXPECT_EQ(j[0].path, path);
    EXPECT_EQ(j[0].offset, 0);
    EXPECT_EQ(j[0].bytes, 250000);
    EXPECT_FALSE(j[0].code.has_value());
    EXPECT_EQ(j[1].bytes, 10);
    EXPECT_LT(j[0].ended, j[1].begun);
}

}  // namespace
}  // namespace boxtest
