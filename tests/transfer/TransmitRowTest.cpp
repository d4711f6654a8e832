// What a row of the transfer list shows for its model before anything of it was sent: its icon
// by the file's name and its counts, for rows shown one after the other as a burst shows them.

#include <gtest/gtest.h>

#include <string>

#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBM5TransmitRow.h"
#include "transfer/VBTransmitStatus.h"

namespace transfertest {
namespace {

class TransmitRowTest : public TransferFixture {
  protected:
    // A waiting upload's row for `name` with `done` of `total` bytes sent.
    const VBM5TransmitRow::Display& show(const std::string& name, int64_t done, int64_t total) {
        auto m = std::make_shared<VBM5TransmitModel>();
        m->isUpload = true;
        m->docName = name;
        m->uploadParam.path = "/drives/disk_a/up/" + name;
        m->uploadParam.originPath = m->uploadParam.path;
        m->status = VBTransmitStatusWaiting;
        m->bytesTransmitted = done;
        m->bytesTotal = total;
        m->localSize = total;
        row = VBM5TransmitRow::create();
        row->setItem(m);
        return row->display();
    }
    std::shared_ptr<VBM5TransmitRow> row;
};

// Rows of one extension in other cases, and extensions that share a beginning, one after the
// other: each shows the icon of its own extension.
TEST_F(TransmitRowTest, EachRowShowsTheIconOfItsOwnExtension) {
    const struct {
        const char* name;
        const char* icon;
    } cases[] = {
        {"a.jpg", "pic-"},    {"b.JPG", "pic-"},     {"c.Jpg", "pic-"}, {"d.docx", "wor"},
        {"e.DOCX", "wor"},    {"f.doc", "wor"},      {"g.pdf", "pdf"},  {"h.ppt", "ppt"},
        {"i.pptx", "ppt"},    {"j.txt", "tex"},      {"k.xlsx", "exc"}, {"l.mp4", "vid"},
        {"m.mp3", "mus"},     {"n.m4v", "vid"},      {"o.m4a", "mus"},  {"p.rar", "zip-"},
        {"q.tar.gz", "unk"},  {"r", "unk"},          {"s.", "unk"},     {".jpg", "pic-"},
        {"t.jpg.txt", "tex"}, {"u.txt.jpg", "pic-"}, {"v.JPG", "pic-"}, {"w.txt", "tex"},
    };
    for (int round = 0; round < 2; ++round) {  // the second time from what the first left
        for (const auto& c : cases) {
            EXPECT_EQ(show(c.name, 0, 10).iconName, c.icon) << c.name << ", round " << round;
        }
    }
}

// Counts in the unit the total chooses, for rows with nothing sent (every row of a new burst)
// among rows with some sent, across the units' bounds.
TEST_F(TransmitRowTest, CountsReadInTheUnitOfTheTotal) {
    const struct {
        int64_t done;
        int64_t total;
        const char* text;
    } cases[] = {
        {0, 0, "0B/0B"},
        {0, 17, "0B/17B"},
        {0, 1023, "0B/1023B"},
        {0, 1024, "0.00KB/1.00KB"},
        {512, 1024, "0.50KB/1.00KB"},
        {0, 1536, "0.00KB/1.50KB"},
        {0, 1048575, "0.00KB/1024.00KB"},
        {0, 1048576, "0.00MB/1.00MB"},
        {1048576, 3145728, "1.00MB/3.00MB"},
        {0, 5000000000, "0.00GB/4.66GB"},
        {0, 18, "0B/18B"},
        {0, 2048, "0.00KB/2.00KB"},
        {100, 500, "100B/500B"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            EXPECT_EQ(show("f.bin", c.done, c.total).subTitle, c.text)
                << c.done << " of " << c.total << ", round " << round;
        }
    }
}

}  // namespace
}  // namespace transfertest
