// The QR text reader's two forms and the picture round trip (libqrencode writes, zbar reads).

#include <gtest/gtest.h>

#include "connect/VBQRCodeDataModel.h"
#include "connect/VBQRCodeParse.h"
#include "platform/foundation/VirtualClock.h"

namespace {

const std::string kInfo = "VBP2PUID000000000000000001";  // 26 characters

// One input text with the fields expected from it. A default Result stands for a refused text.
struct TextCase {
    const char* name;
    std::string text;
    VBQRCodeDataModel::Result expected;
};

}  // namespace

TEST(QrCodeText, BothFormsAndWhatIsRefused) {
    using R = VBQRCodeDataModel::Result;
    // Result fields run serial, info, first character of info, model, route kind, wifi. In the
    // JSON form a missing or unknown rct gives "t", a missing w gives "1", and "n" gives "0". The
    // comma form needs six or seven fields, leaves the route empty and hands the wifi text on as
    // written. A field with a second colon loses its value; if that field is info, the whole text
    // is refused.
    const TextCase cases[] = {
        {"json with route and wifi",
         R"({"v":"1","sn":"VB5M00001","info":")" + kInfo +
             R"(","model":"VB-RWQ-M3","rct":"o","w":"n","role":"1"})",
         R{"VB5M00001", kInfo, "V", "VB-RWQ-M3", "o", "0"}},
        {"json without rct and w", R"({"sn":"S1","info":")" + kInfo + R"("})",
         R{"S1", kInfo, "V", "", "t", "1"}},
        {"json rct other than o", R"({"sn":"S1","info":")" + kInfo + R"(","rct":"x","w":"y"})",
         R{"S1", kInfo, "V", "", "t", "1"}},
        {"json non-text info", R"({"sn":"S1","info":12345678901234567890123})", R{}},
        {"json info of 20", R"({"sn":"S1","info":"12345678901234567890"})", R{}},
        {"json array", R"(["sn","S1"])", R{}},
        {"comma 7 with w:y", "v:1,sn:VB5M00001,vn:2,mac:m,model:VB-RWQ-M5,info:" + kInfo + ",w:y",
         R{"VB5M00001", kInfo, "V", "VB-RWQ-M5", "", "y"}},
        {"comma 6", "a:1,sn:S2,c:3,d:4,model:M,info:" + kInfo, R{"S2", kInfo, "V", "M", "", ""}},
        {"comma field with two colons", "a:1,sn:S:2,c:3,d:4,model:M,info:" + kInfo,
         R{"", kInfo, "V", "M", "", ""}},
        {"comma 8 fields", "a:1,sn:S2,c:3,d:4,model:M,info:" + kInfo + ",w:y,x:1", R{}},
        {"comma short info", "a:1,sn:S2,c:3,d:4,model:M,info:short", R{}},
        {"comma info with two colons", "a:1,sn:S2,c:3,d:4,model:M,info:a:" + kInfo, R{}},
        {"empty", "", R{}},
        {"garbage", "\x01\xff{{{", R{}},
        {"nested deeper than the reader goes", std::string(200, '[') + std::string(200, ']'), R{}},
    };
    // One model serves all cases, so anything it kept from an earlier text would show up in the
    // next result.
    VBQRCodeDataModel model;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        model.handleQRCodeString(c.text, [&](const VBQRCodeDataModel::Result& r) {
            ++calls;
            EXPECT_EQ(r.serialNum, c.expected.serialNum);
            EXPECT_EQ(r.info, c.expected.info);
            EXPECT_EQ(r.firstChar, c.expected.firstChar);
            EXPECT_EQ(r.model, c.expected.model);
            EXPECT_EQ(r.routeKind, c.expected.routeKind);
            EXPECT_EQ(r.wifi, c.expected.wifi);
        });
        // Checked without pumping a clock: the handler runs before handleQRCodeString() returns,
        // and exactly once even when the text is refused.
        EXPECT_EQ(calls, 1);
    }
}

TEST(QrCodeText, WifiTextReadAsAFlag) {
    // Leading spaces, a sign and zeros do not decide the flag; what follows them does. " +007"
    // comes down to 7 and is true, while "-0" has nothing left and is false. Of the words, those
    // beginning with y or t are true and those with n false.
    for (auto [text, flag] : std::initializer_list<std::pair<const char*, bool>>{{"1", true},
                                                                                 {"y", true},
                                                                                 {"Yes", true},
                                                                                 {"t", true},
                                                                                 {" +007", true},
                                                                                 {"0", false},
                                                                                 {"n", false},
                                                                                 {"", false},
                                                                                 {"-0", false},
                                                                                 {"no", false}}) {
        EXPECT_EQ(VBQRCodeDataModel::wifiFlag(text), flag) << text;
    }
}

TEST(QrCodeText, WrittenTextReadsBack) {
    // Each row gives the route kind and wifi number written, then the texts read back. Only
    // "DUZIVA" becomes "o"; wifi 1 becomes "1", while 2 and 0 both become "0".
    for (auto [kind, wifi, rct, w] :
         std::initializer_list<std::tuple<const char*, int, const char*, const char*>>{
             {"DUZIVA", 1, "o", "1"}, {"RADO", 2, "t", "0"}, {"", 0, "t", "0"}}) {
        const std::string text = VBQRCodeParse::qrTextForBox("1", "1.25.3", "02:00", "VB-RWQ-M5",
                                                             "VB5M00001", kInfo, kind, wifi);
        // The line breaks also make the parse below prove that the reader accepts a text of
        // several lines.
        EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
        auto r = VBQRCodeDataModel::parse(text);
        EXPECT_EQ(r.serialNum, "VB5M00001");
        EXPECT_EQ(r.routeKind, rct);
        EXPECT_EQ(r.wifi, w);
    }
}

TEST(QrCodePicture, DrawnCodeIsSharpAndReadsBack) {
    plat::testing::VirtualClock clock;
    const std::string text = VBQRCodeParse::qrTextForBox(
        "1", "1.25.3", "02:00:00:56:42:01", "VB-RWQ-M3", "VB5M00001", kInfo, "DUZIVA", 1);
    auto img = VBQRCodeParse::qrImageForString(text, 200);
    ASSERT_TRUE(img);
    // 200 is an upper limit and not the exact size. With modules of whole pixels, 57 modules would
    // come out at 3 × 57 = 171, for example.
    EXPECT_LE(img->width, 200);
    EXPECT_GT(img->width, 100);
    EXPECT_EQ(img->width, img->height);
    // Smooth scaling would leave grey values at the module edges, so pure black and white shows
    // that no pixel was blended.
    for (uint8_t p : img->pixels) {
        ASSERT_TRUE(p == 0 || p == 255) << "interpolated pixel";
    }
    auto read = VBQRCodeParse::stringFromImage(*img);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, text);
}

TEST(QrCodePicture, NoCodeNoText) {
    plat::testing::VirtualClock clock;
    // Well formed but all white: the reader runs properly and finds nothing.
    VBGreyImage blank{64, 64, std::vector<uint8_t>(64 * 64, 255)};
    EXPECT_FALSE(VBQRCodeParse::stringFromImage(blank));
    EXPECT_FALSE(VBQRCodeParse::stringFromImage(VBGreyImage{}));
    // Claims 64 × 64 = 4096 pixels but holds 10 bytes, so the reader has to compare the sizes
    // before it touches the pixels.
    VBGreyImage truncated{64, 64, std::vector<uint8_t>(10, 0)};
    EXPECT_FALSE(VBQRCodeParse::stringFromImage(truncated));
    // No QR code holds 8000 bytes; the largest takes 2953, so the writer has to return nothing.
    EXPECT_FALSE(VBQRCodeParse::qrImageForString(std::string(8000, 'x'), 200));
}
