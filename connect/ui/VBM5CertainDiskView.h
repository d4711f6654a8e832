#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "session/VBDeviceResults.h"

class QLabel;
class QPushButton;

// One disk of the box ("disk_a" or "disk_b") as a row of a disk table: bay and kind, nickname,
// used and total capacity, state, and — for "admin" only — the button that formats the disk.
//
// Formatting, once the user confirms the sheet: "diskFormatStart" {"path": the disk's path} is
// posted and the path kept under the user default "format_disk"; 1.5 seconds later the box is
// asked to format the disk; when that request has ended the user default is removed and
// "diskFormatEnd" {"success": "YES" or "NO"} is posted. The request goes through the REST
// client over the current route. A row that goes away before its request went out ends the
// format it announced as "NO"; once sent, the box's answer ends it even when the row is gone.
//
// Main thread only.
class VBM5CertainDiskView : public QWidget {
  public:
    static constexpr int kRowHeight = 120;

    explicit VBM5CertainDiskView(QWidget* parent = nullptr);
    ~VBM5CertainDiskView() override;

    // Fills the row from one entry of the "get_space" reply (the index plays no part).
    void setupWithDisk(const VBCertainDiskInfoResult& disk, int index);
    // The format button's action: the confirmation sheet, then the format.
    void formatCurrentDisk();

    // The state number of a disk's status text (800 "mounted" ... 807 "7"; any other text 801).
    static int diskStateWithStatusString(const std::string& status);
    // The text and whether it shows in green, of a state number.
    static std::pair<std::string, bool> stateText(int state);
    // Whether a reply of the format request means success: a JSON object whose "code" is 0 or
    // that has no "code" (null: the body was empty or not an object).
    static bool formatSucceeded(const VBRequestResult* reply);

    std::optional<VBCertainDiskInfoResult> currentDisk;
    QLabel* nameField = nullptr;
    QLabel* subNameField = nullptr;
    QLabel* storageField = nullptr;
    QLabel* statusField = nullptr;
    QPushButton* formatButton = nullptr;
    QPushButton* imageButton = nullptr;

  private:
    void sendFormatRequest();

    bool requestRunning_ = false;  // from the confirmation to the end of the format
    bool requestSent_ = false;     // the request went out (its reply ends the format)
};
