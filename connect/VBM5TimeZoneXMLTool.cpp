/*
 * Turns the XML list of time zones into a vector of entries. A constructor takes the document from
 * the resource file or from memory and hands it to parse(), which runs expat once over the whole
 * text and appends an entry at each start tag. The file is searched for during default
 * construction, so a folder given to setResourceDirectory() counts only for tools made afterwards.
 * That folder is shared by the whole process and guarded by its own mutex.
 */
#include "connect/VBM5TimeZoneXMLTool.h"

#include <expat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "connect/VBZoneInfo.h"
#include "platform/foundation/Log.h"

namespace {

std::mutex gDirMu;
std::string gResourceDir;

// Follows the link /proc/self/exe, so the result does not depend on the working directory. When
// the link can't be read the result is empty and resourcePath() leaves out the folders beside the
// executable.
std::string executableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

VBM5TimeZoneXMLTool::VBM5TimeZoneXMLTool() {
    const std::string path = resourcePath();
    if (path.empty()) {
        plat::log("时区列表资源不存在");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::string xml((std::istreambuf_iterator<char>(in)), {});
    parse(xml);
}

VBM5TimeZoneXMLTool::VBM5TimeZoneXMLTool(FromData, std::string_view xml) {
    parse(xml);
}

VBM5TimeZoneXMLTool VBM5TimeZoneXMLTool::fromData(std::string_view xml) {
    return VBM5TimeZoneXMLTool(FromData{}, xml);
}

void VBM5TimeZoneXMLTool::setResourceDirectory(const std::string& dir) {
    std::lock_guard lock(gDirMu);
    gResourceDir = dir;
}

std::string VBM5TimeZoneXMLTool::resourcePath() {
    std::vector<std::string> dirs;
    {
        std::lock_guard lock(gDirMu);
        if (!gResourceDir.empty())
            dirs.push_back(gResourceDir);
    }
    // A variable set to the empty text counts as unset; otherwise "/timezones.xml" in the root
    // folder would be tried.
    if (const char* env = std::getenv("VB_RESOURCES_DIR"); env && *env)
        dirs.emplace_back(env);
    const std::string exe = executableFolder();
    if (!exe.empty()) {
        dirs.push_back(exe + "/resources");
        dirs.push_back(exe + "/../resources");
        dirs.push_back(exe + "/../share/velbox/resources");
    }
#ifdef VB_SOURCE_RESOURCES
    dirs.emplace_back(VB_SOURCE_RESOURCES);
#endif
    // The first folder that holds the file wins, so the order of the pushes above is the priority.
    // With the error_code overload a path that can't be examined counts as a miss instead of
    // throwing.
    for (const auto& d : dirs) {
        std::error_code ec;
        const std::string p = d + "/timezones.xml";
        if (std::filesystem::is_regular_file(p, ec))
            return p;
    }
    return {};
}

void VBM5TimeZoneXMLTool::parse(std::string_view xml) {
    timeZones_.clear();
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        return;
    // Handlers get the parser; the tool is its user data.
    XML_UseParserAsHandlerArg(parser);
    XML_SetUserData(parser, this);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** atts) {
        auto* self =
            static_cast<VBM5TimeZoneXMLTool*>(XML_GetUserData(static_cast<XML_Parser>(data)));
        if (std::strcmp(name, "resources") == 0)
            return;
        VBM5TimeZone entry;
        // expat passes names and values alternately and ends the array with a null pointer, hence
        // the step of two.
        for (size_t i = 0; atts && atts[i] && atts[i + 1]; i += 2) {
            if (std::strcmp(atts[i], "id") == 0) {
                // An identifier that does not load leaves timeZone empty, but the entry is still
                // appended with its name.
                if (VBZoneInfo::load(atts[i + 1]))
                    entry.timeZone = atts[i + 1];
            } else if (std::strcmp(atts[i], "name") == 0) {
                entry.localName = atts[i + 1];
            }
        }
        self->timeZones_.push_back(std::move(entry));
    });
    // Entities are not expanded beyond the predefined ones: a document with a DTD of its own is
    // refused rather than allowed to grow without bound.
    XML_SetEntityDeclHandler(
        parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                   const XML_Char*, const XML_Char*,
                   const XML_Char*) { XML_StopParser(static_cast<XML_Parser>(data), XML_FALSE); });
    // XML_TRUE marks the text as the last piece, so a document cut off in the middle is reported
    // as an error too.
    if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR) {
        plat::logf("时区列表解析错误: %s (第 %lu 行)", XML_ErrorString(XML_GetErrorCode(parser)),
                   static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
    }
    XML_ParserFree(parser);
}
