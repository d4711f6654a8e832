#pragma once

#include <string>
#include <string_view>
#include <vector>

// The kind of a file from its name: icons, preview on double-click, which uploads get a
// thumbnail.
class VBDetailTypeTool {
  public:
    enum FileType : unsigned long {
        kPicture = 0,
        kDocument = 1,
        kVideo = 2,
        kAudio = 3,
        kArchive = 4,
        kOther = 5,
    };
    enum DocumentType : unsigned long {
        kWord = 0,        // doc, docx
        kPdf = 1,         // pdf
        kPowerPoint = 2,  // ppt, pptx
        kText = 3,        // txt
        kExcel = 4,       // xls, xlsx
        kOtherDocument = 5,
    };

    // Kind code 0 to 5 from the extension of the name's last path component (the text after
    // its last "."; none gives 5), compared ignoring case.
    static unsigned long fileTypeWithFileName(std::string_view fileName);
    // Document code 0 to 5, by the same extension rule.
    static unsigned long documentSubTypeWithFileName(std::string_view fileName);
    // True when `suffix` is in `list`, ignoring case.
    static bool judgeFileType(const std::vector<std::string>& list, std::string_view suffix);
};
