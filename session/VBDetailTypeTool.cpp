/*
 * Sorts file names into kinds by their extension alone; the file itself is not opened. Both public
 * lookups take the lower-case text from extension(): one searches the lists in FileType order, the
 * other compares it with the document extensions directly.
 */
#include "session/VBDetailTypeTool.h"

namespace {

char lower(char c) {
    // Only ASCII letters change, whatever the locale; other bytes, such as those of UTF-8 text,
    // pass through.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The text after the last "." of the last path component (trailing slashes ignored).
std::string extension(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    size_t slash = name.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = last.find_last_of('.');
    // "a.tar.gz" gives "gz" and ".txt" gives "txt"; "name." gives an empty text, as a name without
    // a dot does, and that matches no list.
    if (dot == std::string_view::npos) {
        return {};
    }
    std::string ext(last.substr(dot + 1));
    for (char& c : ext) {
        c = lower(c);
    }
    return ext;
}

// The lists stand in the order of FileType, whose value is the index. kOther (5) has no list, so
// `kind` must stay below it.
const std::vector<std::string>& list(unsigned long kind) {
    static const std::vector<std::string> lists[] = {
        {"jpg", "jpeg", "png", "ico", "gif", "bmp"},
        {"txt", "doc", "docx", "pdf", "xls", "xlsx", "ppt", "pptx"},
        {"mp4", "mov", "avi", "rmvb", "mkv", "wmv", "m4v", "qsv", "flv"},
        {"mp3", "m4a", "wav", "wma"},
        {"zip", "rar"},
    };
    return lists[kind];
}

}  // namespace

unsigned long VBDetailTypeTool::fileTypeWithFileName(std::string_view fileName) {
    std::string ext = extension(fileName);
    // The first list that holds the extension wins, so an extension belongs in one list only.
    for (unsigned long kind = kPicture; kind < kOther; ++kind) {
        if (judgeFileType(list(kind), ext)) {
            return kind;
        }
    }
    return kOther;
}

unsigned long VBDetailTypeTool::documentSubTypeWithFileName(std::string_view fileName) {
    std::string ext = extension(fileName);
    if (ext == "doc" || ext == "docx")
        return kWord;
    if (ext == "pdf")
        return kPdf;
    if (ext == "ppt" || ext == "pptx")
        return kPowerPoint;
    if (ext == "txt")
        return kText;
    if (ext == "xls" || ext == "xlsx")
        return kExcel;
    return kOtherDocument;
}

bool VBDetailTypeTool::judgeFileType(const std::vector<std::string>& list,
                                     std::string_view suffix) {
    for (const auto& entry : list) {
        if (equalsIgnoringCase(entry, suffix)) {
            return true;
        }
    }
    return false;
}
