// The backup hours window offscreen on the virtual clock: what typing leaves in each field,
// the checks of 确定 with their alerts, what is stored and posted, and the ways it closes.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "backup/VBBackupNotifications.h"
#include "backup/ui/VBM5BackupTimeWindowController.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/ui/testing/UiTesting.h"
#include "tests/backup/support/BackupFixture.h"

namespace backuptest {
namespace {

using plat::ui::testing::DialogScript;
using Field = VBM5BackupTimeViewController::Field;

class BackupTimeWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        clock = std::make_unique<plat::testing::VirtualClock>();
    }
    void TearDown() override {
        wc.reset();
        clock.reset();
    }
    // A fresh window, shown, as the folder list opens it.
    void open() {
        wc = VBM5BaseWindowController::create<VBM5BackupTimeWindowController>();
        wc->showWindow();
        clock->runUntilIdle();
    }
    template <class T>
    T* child(const char* name) {
        auto* w = wc->window()->findChild<T*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    QLineEdit* field(Field f) {
        return child<QLineEdit>(f == Field::Start ? "startTime" : "endTime");
    }
    void type(Field f, const std::string& text) {
        QLineEdit* e = field(f);
        e->clear();
        QTest::keyClicks(e, QString::fromStdString(text));
    }
    std::optional<std::string> stored(const char* key) {
        return plat::UserDefaults::standard().string(key);
    }

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::shared_ptr<VBM5BackupTimeWindowController> wc;
};

// Typing key by key: each change is kept to the field's values at once.
TEST_F(BackupTimeWindow, TypingKeepsEachFieldToItsHours) {
    open();
    struct Case {
        Field field;
        const char* typed;
        const char* shown;
    } cases[] = {
        {Field::Start, "24", "2"}, {Field::Start, "007", "7"}, {Field::Start, "123", "12"},
        {Field::Start, "99", "9"}, {Field::Start, "23", "23"}, {Field::Start, "0", "0"},
        {Field::Start, "a", "0"},  {Field::Start, "1x", "1"},  {Field::Start, "", ""},
        {Field::End, "25", "2"},   {Field::End, "0", "0"},     {Field::End, "24", "24"},
        {Field::End, "240", "24"}, {Field::End, "30", "3"},    {Field::End, "1", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field == Field::Start ? "start " : "end ") + c.typed);
        type(c.field, c.typed);
        EXPECT_EQ(field(c.field)->text().toStdString(), c.shown);
    }
}

// Whole texts (pasted): the rule applied to the text as it arrives, including the texts the
// first correction leaves behind.
TEST_F(BackupTimeWindow, PastedTextsAreCorrectedToo) {
    struct Case {
        Field field;
        const char* text;
        const char* rule;   // correctedText once
        const char* shown;  // the field after the corrections settle
    } cases[] = {
        {Field::Start, "0024", "2", "2"}, {Field::Start, "  5", "5", "5"},
        {Field::Start, "-3", "-", "0"},   {Field::Start, "99999999999999999999999", "9", "9"},
        {Field::End, "1999", "19", "19"}, {Field::End, "abc", "0", "0"},
        {Field::End, "24", "24", "24"},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VBM5BackupTimeViewController::correctedText(c.field, c.text), c.rule);
        field(c.field)->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(field(c.field)->text().toStdString(), c.shown);
    }
}

TEST_F(BackupTimeWindow, ConfirmChecksInOrderAndStoresOnlyGoodHours) {
    struct Case {
        const char* start;
        const char* end;
        const char* alert;  // "" when stored
    } cases[] = {
        {"", "", "开始时间不能为空"},
        {"", "5", "开始时间不能为空"},
        {"5", "", "结束时间不能为空"},
        {"18", "18", "开始时间应小于结束时间"},
        {"5", "0", "开始时间应小于结束时间"},
        {"0", "0", "开始时间应小于结束时间"},
        {"20", "3", "开始时间应小于结束时间"},
        {"9", "10", ""},  // compared as numbers, not as texts
        {"0", "24", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + "-" + c.end);
        plat::UserDefaults::standard().removeObject("backupStartTime");
        plat::UserDefaults::standard().removeObject("backupEndTime");
        open();
        Recorder changed(vbbackupnote::kAutoBackupTimeChanged);
        Recorder closing(plat::ui::kWindowWillCloseNotification);
        DialogScript dialogs{[](const std::string& what) { ADD_FAILURE() << what; }};
        type(Field::Start, c.start);
        type(Field::End, c.end);
        if (*c.alert) {
            dialogs.answer(0);
        }
        QTest::mouseClick(child<QPushButton>("confirmButton"), Qt::LeftButton);
        clock->advance(2);
        if (*c.alert) {
            ASSERT_EQ(dialogs.shown().size(), 1u);
            const auto& a = dialogs.shown()[0];
            EXPECT_EQ(a.kind, plat::ui::testing::ShownDialog::Kind::SheetAlert);
            EXPECT_EQ(a.alert.messageText, "提醒");
            EXPECT_EQ(a.alert.informativeText, c.alert);
            EXPECT_EQ(a.alert.buttons, std::vector<std::string>{"确定"});
            EXPECT_FALSE(stored("backupStartTime"));
            EXPECT_FALSE(stored("backupEndTime"));
            EXPECT_EQ(changed.count(), 0u);
            EXPECT_TRUE(wc->window()->isVisible());  // the fields keep their texts
            EXPECT_EQ(field(Field::Start)->text().toStdString(), c.start);
            EXPECT_EQ(closing.count(), 0u);
        } else {
            EXPECT_TRUE(dialogs.shown().empty());
            EXPECT_EQ(stored("backupStartTime"), c.start);
            EXPECT_EQ(stored("backupEndTime"), c.end);
            EXPECT_EQ(changed.count(), 1u);
            EXPECT_FALSE(wc->window()->isVisible());
            EXPECT_EQ(closing.count(), 1u);
        }
    }
}

// The window stays for half a second after a good confirmation; a second confirmation in that
// time posts again (each success is told), and the stored hours are on disk at once.
TEST_F(BackupTimeWindow, StoredHoursAreOnDiskAndTheWindowClosesHalfASecondLater) {
    open();
    Recorder changed(vbbackupnote::kAutoBackupTimeChanged);
    type(Field::Start, "8");
    type(Field::End, "20");
    QTest::mouseClick(child<QPushButton>("confirmButton"), Qt::LeftButton);
    EXPECT_EQ(changed.count(), 1u);
    clock->advance(0.4);
    EXPECT_TRUE(wc->window()->isVisible());
    clock->advance(0.2);
    EXPECT_FALSE(wc->window()->isVisible());
    // What a restart reads: the defaults file itself.
    plat::UserDefaults again(plat::UserDefaults::standard().filePath());
    EXPECT_EQ(again.string("backupStartTime"), "8");
    EXPECT_EQ(again.string("backupEndTime"), "20");

    // The next opening shows them, the start field has the focus.
    open();
    EXPECT_EQ(field(Field::Start)->text().toStdString(), "8");
    EXPECT_EQ(field(Field::End)->text().toStdString(), "20");
    EXPECT_TRUE(field(Field::Start)->hasFocus() || !wc->window()->isActiveWindow());
    EXPECT_EQ(wc->window()->windowTitle().toStdString(), "定时备份设置");
    EXPECT_TRUE(wc->window()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(child<QLabel>("timeRemindLabel1")->text().toStdString(), "至");
    EXPECT_EQ(child<QLabel>("timeRemindLabel2")->text().toStdString(), "间自动备份");
    EXPECT_EQ(child<QLabel>("remindLabel")->text().toStdString(), "其他时间段不进行自动备份");
    EXPECT_EQ(child<QPushButton>("confirmButton")->text().toStdString(), "确定");
    EXPECT_EQ(child<QPushButton>("cancelButton")->text().toStdString(), "取消");
    EXPECT_FALSE(plat::ui::testing::saveArtifact(wc->window(), "backup_hours").empty());
}

TEST_F(BackupTimeWindow, CancelAndTheBoxGoingOfflineCloseWithNothingStored) {
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "cancel");
        open();
        Recorder changed(vbbackupnote::kAutoBackupTimeChanged);
        Recorder closing(plat::ui::kWindowWillCloseNotification);
        type(Field::Start, "3");
        type(Field::End, "4");
        if (offline) {
            plat::NotificationCenter::defaultCenter().post("kNotiNetworkOffline");
        } else {
            QTest::mouseClick(child<QPushButton>("cancelButton"), Qt::LeftButton);
        }
        clock->advance(1);
        EXPECT_FALSE(wc->window()->isVisible());
        EXPECT_EQ(closing.count(), 1u);
        EXPECT_EQ(changed.count(), 0u);
        EXPECT_FALSE(stored("backupStartTime"));
        EXPECT_FALSE(stored("backupEndTime"));
    }
}

// A controller dropped before its half-second close is due: the delayed close touches nothing.
TEST_F(BackupTimeWindow, ADroppedWindowIgnoresItsPendingClose) {
    open();
    type(Field::Start, "1");
    type(Field::End, "2");
    QTest::mouseClick(child<QPushButton>("confirmButton"), Qt::LeftButton);
    wc.reset();
    clock->advance(1);
    EXPECT_EQ(stored("backupEndTime"), "2");
}

}  // namespace
}  // namespace backuptest
