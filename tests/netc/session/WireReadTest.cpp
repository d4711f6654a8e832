// The readers of received bodies: each message at its exact minimum length and one byte short,
// bodies of every length read without a byte past their end (each body is its own allocation of
// exactly that size, so AddressSanitizer catches a read beyond it), fields at their offsets, and
// counted lists at and past their bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netc/Src/NETC/NetcWire.h"

namespace {

using namespace netc;

// A body of n bytes, byte i = (i * 7 + 3) mod 256: every field reads a value of its own.
std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        // The factor 7 is odd, so each byte value comes once in 256 bytes before the pattern
        // repeats. Byte 0 is 3, byte 1 is 10, and the first zero is at index 219.
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return b;
}

// Reads a little-endian word and takes bytes past the end as zero, which is also what the tests
// expect of a field cut off by the body's end. In the pattern, bytes 20 to 23 are 8f 96 9d a4, so
// the word at 20 is 0xa49d968f.
uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        // The cast comes before the shift, so a byte of 128 or more moved up by 24 bits does not
        // overflow a signed int.
        v |= static_cast<uint32_t>(at + i < b.size() ? b[at + i] : 0) << (8 * i);
    }
    return v;
}

// The low half of the word at the same place: 0x968f at 20 in the pattern.
uint16_t u16At(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(u32At(b, at) & 0xffff);
}

// Needs a body of at least 20 bytes. A zero byte among them stays in the string and does not end
// it.
std::string uidOf(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.begin() + 20);
}

// Reduces a typed parser to "accepted or not", so parsers with different result types fit in one
// table. The message type is deduced from the function pointer.
template <typename Message>
std::function<bool(const uint8_t*, size_t)> reads(std::optional<Message> (*parse)(const uint8_t*,
                                                                                  size_t)) {
    return [parse](const uint8_t* b, size_t n) { return parse(b, n).has_value(); };
}

// The minimum is the shortest accepted body, and every longer one must be accepted too. Zero means
// that even an empty body parses.
struct Reader {
    const char* message;
    size_t minimum;
    std::function<bool(const uint8_t*, size_t)> parses;
};

// The table is built on the first call and shared afterwards. The session-data reader also takes
// the header flags, so it goes in through lambdas that fix them, once for each form listed.
const std::vector<Reader>& readers() {
    static const std::vector<Reader> all = {
        {"0x0008 / 0x000a / 0x0102 / 0x0109 / 0x010a / 0x0227 UID body", 20, reads(parseUidBody)},
        {"0x000d / 0x0108 / 0x1006 / 0x0a03 / 0x8005 empty", 0, reads(parseEmptyBody)},
        {"0x0a02 / 0x8004 hello answer", 0, reads(parseHelloAnswer)},
        {"0x000c device query answer, older form", 92, reads(parseDeviceQueryAnswerOld)},
        {"0x1005 device query answer, second form", 60, reads(parseDeviceQueryAnswer2)},
        {"0x1008 device query answer, TLV form", 56, reads(parseDeviceQueryAnswerTlv)},
        {"0x0212 pre-check answer", 44, reads(parsePreCheckAnswer)},
        {"0x0213 pre-check refusal", 24, reads(parsePreCheckRefusal)},
        {"0x0206 relay connect answer", 24, reads(parseRelayConnectAnswer)},
        {"0x0229 candidate value", 20, reads(parseCandidateValue)},
        {"0x0303 relay session ready", 24, reads(parseRelayReady)},
        {"0x0301 punch-to", 20, reads(parsePunchTo)},
        {"0x0a07 time probe", 28, reads(parseTimeProbe)},
        {"0x0106 login answer", 20, reads(parseLoginAnswer)},
        {"0x0103 session request", 20, reads(parseSessionRequest)},
        {"0x0417 / 0x0427 / 0x0511 / 0x0521 body id", 0, reads(parseBodyId)},
        {"0x0401 / 0x0402 / 0x0404 probe", 0, reads(parseProbe)},
        {"0x0601 / 0x0603 LAN search", 0, reads(parseLanSearch)},
        {"0x0602 LAN search answer", 0, reads(parseLanAnswer)},
        {"0x0802 capability query", 0, reads(parseCapabilityQuery)},
        {"0x0803 capability answer", 0, reads(parseCapabilityAnswer)},
        {"0x0407 session data, header form", 0,
         [](const uint8_t* b, size_t n) { return parseDataIdentity(0, b, n).has_value(); }},
        {"0x0407 session data, reliable block", 0,
         [](const uint8_t* b, size_t n) {
             // The pattern's first four bytes read as 0x18110a03, far too large for a payload
             // offset. This row expects acceptance at every length, so with both flags set that
             // word must not be checked as one. The form with the random id flag alone does check
             // it and has its own cases below.
             return parseDataIdentity(NETC_FLAG_RELIABLE | NETC_FLAG_RANDOM_ID, b, n).has_value();
         }},
    };
    return all;
}

TEST(WireRead, EachMessageAtItsMinimumAndOneByteShortAndEveryLengthWithinItsBody) {
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.message);
        // A minimum of 0 has no shorter body, and taking 1 from it would wrap round to the largest
        // size_t.
        if (r.minimum > 0) {
            const std::vector<uint8_t> shortBody = patterned(r.minimum - 1);
            EXPECT_FALSE(r.parses(shortBody.data(), shortBody.size())) << "one byte short";
        }
        // For a minimum of 0 the vector is empty and its data pointer may be null, so those
        // readers must cope with a null pointer and length 0.
        const std::vector<uint8_t> exact = patterned(r.minimum);
        EXPECT_TRUE(r.parses(exact.data(), exact.size())) << "at the minimum";
        // Every length up to the largest body: a reader that strays past the end is caught.
        for (size_t n = 0; n <= NETC_MAX_BODY; ++n) {
            const std::vector<uint8_t> body = patterned(n);
            // Compares both ways: a reader that refuses some longer body fails here just like one
            // that accepts a body that is too short.
            EXPECT_EQ(r.parses(body.data(), n), n >= r.minimum) << n;
        }
    }
}

TEST(WireRead, ServerMessagesReadTheirFieldsAtTheirOffsets) {
    // One 300-byte pattern serves all the cases, the longest of which takes 292 bytes. The readers
    // get shorter lengths over this larger buffer, so reading too far shows here as a wrong value
    // or flag, not as an access past the allocation.
    const std::vector<uint8_t> b = patterned(300);
    {
        const auto m = parsePreCheckAnswer(b.data(), 44);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::string(m->uid.data(), 20), uidOf(b));
        // The body has no terminator after its 20 UID bytes, so the reader has to supply this one.
        EXPECT_EQ(m->uid[20], '\0');
        EXPECT_EQ(m->value, u32At(b, 20));
        EXPECT_EQ(m->deviceNatType, b[36]);
        // This word takes bytes 40 to 43 and so ends exactly at the minimum of 44.
        EXPECT_EQ(m->deviceVersion, u32At(b, 40));
    }
    // The random id lies at 24 to 31. A body of 31 bytes is one short of it and must still parse,
    // with the id marked absent.
    for (const size_t n : {31u, 32u}) {
        SCOPED_TRACE(n);
        const auto m = parseRelayConnectAnswer(b.data(), n);
        ASSERT_TRUE(m);
        // The word at 20 has its top bit set in the pattern, so this also checks that a negative
        // status survives.
        EXPECT_EQ(m->status, static_cast<int32_t>(u32At(b, 20)));
        EXPECT_EQ(m->hasRandomId, n >= 32);
        if (m->hasRandomId) {
            EXPECT_EQ(m->randomId.id, u32At(b, 24));
            EXPECT_EQ(m->randomId.second, u32At(b, 28));
        }
    }
    // The value of 0x0229 from 25 bytes on; at 25 only its first byte is in the body.
    struct {
        size_t n;
        bool has;
        // With 24 bytes the expected value is 0, because u32At runs off the end of its copy. With
        // 25 it is b[24], which is 171, and the three missing upper bytes count as zero.
        uint32_t value;
    } values[] = {{24, false, u32At(std::vector<uint8_t>(b.begin(), b.begin() + 24), 24)},
                  {25, true, b[24]},
                  {28, true, u32At(b, 24)}};
    for (const auto& v : values) {
        const auto m = parseCandidateValue(b.data(), v.n);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->hasValue, v.has) << v.n;
        EXPECT_EQ(m->value, v.value) << v.n;
    }
    // 0x0303: the older form below 80, the NAT types from 88; the peer addresses of the older
    // form past its body read as zeros.
    struct {
        // Each limit is tried from both sides: 79 is still the older form, and 80 is the newer one
        // but ends just where the NAT types would start.
        size_t n;
        bool newer;
        bool nat;
    } ready[] = {{24, false, false}, {79, false, false}, {80, true, false}, {88, true, true}};
    for (const auto& r : ready) {
        SCOPED_TRACE(r.n);
        const auto m = parseRelayReady(b.data(), r.n);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->relaySessionId, u16At(b, 20));
        EXPECT_EQ(m->newer, r.newer);
        EXPECT_EQ(m->hasNatTypes, r.nat);
        // The two addresses take 16 bytes each, from 24 to 55. At length 24 both are missing and
        // must read as zeros; at 79 both are filled, although the form is still the older one.
        EXPECT_EQ(m->devicePeerAddress[0], r.n > 24 ? b[24] : 0);
        EXPECT_EQ(m->clientPeerAddress[15], r.n > 55 ? b[55] : 0);
        if (r.newer) {
            EXPECT_EQ(m->randomId.id, u32At(b, 56));
            EXPECT_EQ(m->randomId.second, u32At(b, 60));
            EXPECT_EQ(m->clientVersion, u32At(b, 64));
            EXPECT_EQ(m->deviceVersion, u32At(b, 68));
            EXPECT_EQ(m->clientProtocol, b[72]);
            EXPECT_EQ(m->deviceProtocol, b[76]);
        }
        if (r.nat) {
            EXPECT_EQ(m->clientNatType, b[80]);
            EXPECT_EQ(m->deviceNatType, b[84]);
        }
    }
    // 0x0301: the form follows the length; form 3 adds the further addresses and records.
    struct {
        // The lengths sit on both sides of the limits at 116 and 292.
        size_t n;
        PunchTo::Form form;
    } forms[] = {{20, PunchTo::Form::Short},
                 {115, PunchTo::Form::Short},
                 {116, PunchTo::Form::Peer},
                 {291, PunchTo::Form::Peer},
                 {292, PunchTo::Form::PeerMore}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.n);
        const auto m = parsePunchTo(b.data(), f.n);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->form, f.form);
        // The target depends on the length even within the short form: zero at 20 bytes, b[20] at
        // 115.
        EXPECT_EQ(m->target[0], f.n > 20 ? b[20] : 0);
        if (f.form != PunchTo::Form::Short) {
            // The last byte of the fourth 16-byte address. Finding it at 99 puts the first address
            // at 36, right after the target.
            EXPECT_EQ(m->lan[3][15], b[99]);
            EXPECT_EQ(m->randomId.id, u32At(b, 100));
            EXPECT_EQ(m->randomId.second, u32At(b, 104));
            EXPECT_EQ(m->clientNatType, u32At(b, 108));
            // The NAT types are whole words here, unlike the single bytes compared for 0x0303.
            // This one ends at 116, the length from which the form applies.
            EXPECT_EQ(m->deviceNatType, u32At(b, 112));
        }
        if (f.form == PunchTo::Form::PeerMore) {
            // Checking the first and last byte of a block fixes both its start and its stride:
            // eight addresses of 16 bytes fill 116 to 243, and two records fill 244 to 275.
            EXPECT_EQ(m->further[0][0], b[116]);
            EXPECT_EQ(m->further[7][15], b[243]);
            EXPECT_EQ(m->records[0][0], b[244]);
            EXPECT_EQ(m->records[1][15], b[275]);
        }
    }
    {
        const auto m = parseTimeProbe(b.data(), 28);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->uidLength, 20u);  // no zero byte in the pattern's first 20
        EXPECT_EQ(m->a, u32At(b, 20));
        EXPECT_EQ(m->b, u32At(b, 24));
        std::vector<uint8_t> shortUid = b;
        // The UID length stops at the first zero byte, so a zero at index 5 gives 5, although the
        // field still takes up 20 bytes.
        shortUid[5] = 0;
        EXPECT_EQ(parseTimeProbe(shortUid.data(), 28)->uidLength, 5u);
    }
    // The refusal flag of 0x0106: bit 0 of [268], only in bodies longer than 271 bytes.
    std::vector<uint8_t> login(272, 0);
    login[268] = 1;
    // Byte 268 is inside this body too, so it is the length rule that must keep the flag off.
    EXPECT_FALSE(parseLoginAnswer(login.data(), 271)->refused);
    EXPECT_TRUE(parseLoginAnswer(login.data(), 272)->refused);
    // The value 2 leaves bit 0 clear, so a reader that tested the whole byte for nonzero would
    // fail.
    login[268] = 2;
    EXPECT_FALSE(parseLoginAnswer(login.data(), 272)->refused);
    // The id lies at 20 to 27, so 27 bytes are one short of it and the request counts as having
    // none.
    EXPECT_FALSE(parseSessionRequest(b.data(), 27)->hasRandomId);
    const auto request = parseSessionRequest(b.data(), 28);
    EXPECT_TRUE(request->hasRandomId);
    EXPECT_EQ(request->randomId.id, u32At(b, 20));
    EXPECT_EQ(request->randomId.kind, static_cast<uint32_t>(NETC_RANDOM_ID_LONG));
}

// A body with a device query answer's header fields in place and n server addresses after the
// fixed part, each address's first byte its index.
std::vector<uint8_t> queryBody(size_t fixed, size_t countAt, uint16_t count, size_t present) {
    // The stated count and the addresses really present are separate arguments, so a test can make
    // them disagree.
    std::vector<uint8_t> b(fixed + present * 16, 0);
    std::memcpy(b.data(), "DEVICEUID00000000042", 20);
    b[countAt] = static_cast<uint8_t>(count);
    b[countAt + 1] = static_cast<uint8_t>(count >> 8);
    for (size_t i = 0; i < present; ++i) {
        // Numbering from 1 tells the first address apart from the zero fill.
        b[fixed + i * 16] = static_cast<uint8_t>(i + 1);
    }
    return b;
}

TEST(WireRead, CountedServerListsAreCutToTheBody) {
    struct Form {
        const char* name;
        std::optional<DeviceQueryAnswer> (*parse)(const uint8_t*, size_t);
        // The size before the first address, equal to this form's minimum in readers(), so a count
        // of 0 gives the shortest accepted body.
        size_t fixed;
        size_t countAt;
    } forms[] = {{"0x000c", parseDeviceQueryAnswerOld, 92, 74},
                 {"0x1005", parseDeviceQueryAnswer2, 60, 26}};
    struct {
        uint16_t count;
        size_t present;
        // The smaller of the stated count and the addresses present. A count of 0xffff would claim
        // 1,048,560 bytes of addresses, yet 5 present must give 5.
        size_t expected;
    } counts[] = {{0, 0, 0}, {3, 3, 3}, {2, 3, 2}, {4, 3, 3}, {0xffff, 5, 5}};
    for (const Form& f : forms) {
        for (const auto& c : counts) {
            SCOPED_TRACE(std::string(f.name) + " count " + std::to_string(c.count) + " present " +
                         std::to_string(c.present));
            const std::vector<uint8_t> b = queryBody(f.fixed, f.countAt, c.count, c.present);
            const auto m = f.parse(b.data(), b.size());
            ASSERT_TRUE(m);
            // Holds for a count of 0 as well: these two forms report a server list even when it is
            // empty.
            EXPECT_TRUE(m->hasServers);
            // Stops the test on a wrong count, so that the loop below does not index a list of
            // unexpected size.
            ASSERT_EQ(m->servers.count, c.expected);
            for (size_t i = 0; i < m->servers.count; ++i) {
                EXPECT_EQ(m->servers.at(i)[0], i + 1);
            }
        }
    }
}

// A TLV answer: the fixed 56 bytes, the item count, then the items given.
std::vector<uint8_t> tlvBody(uint16_t itemCount, const std::vector<std::vector<uint8_t>>& items) {
    // The count takes the last two of the 56 fixed bytes. It is written as given and may differ
    // from the number of items appended.
    std::vector<uint8_t> b(56, 0);
    std::memcpy(b.data(), "DEVICEUID00000000042", 20);
    b[54] = static_cast<uint8_t>(itemCount);
    b[55] = static_cast<uint8_t>(itemCount >> 8);
    for (const auto& item : items) {
        b.insert(b.end(), item.begin(), item.end());
    }
    return b;
}

// An item is a four-byte head (kind, a zero, the length low byte first) followed by its data. The
// length in the head and the data bytes present are set apart, to build items that claim more than
// they hold.
std::vector<uint8_t> item(uint8_t kind, uint16_t length, size_t present) {
    std::vector<uint8_t> i = {kind, 0, static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8)};
    for (size_t k = 0; k < present; ++k) {
        // The data counts up from 1, so the first key value of a full key item is 1.
        i.push_back(static_cast<uint8_t>(k + 1));
    }
    return i;
}

TEST(WireRead, TlvItemsAreWalkedWithinTheBody) {
    struct {
        const char* name;
        // The cut server item claims 4000 bytes and has 40, which gives two whole addresses and
        // drops the remaining 8 bytes. In the case of the cut head, two bytes of a four-byte head
        // remain, and the server found before it must be kept.
        std::vector<uint8_t> body;
        bool hasServers;
        size_t servers;
        size_t features;
        int16_t key0;
    } cases[] = {
        {"key, two servers, a bitmap", tlvBody(3, {item(1, 6, 6), item(2, 32, 32), item(3, 4, 4)}),
         true, 2, 1, 1},
        {"no server item", tlvBody(1, {item(1, 6, 6)}), false, 0, 0, 1},
        {"server item longer than the body: cut", tlvBody(1, {item(2, 4000, 40)}), true, 2, 0, 0},
        {"more items counted than present", tlvBody(9, {item(2, 16, 16)}), true, 1, 0, 0},
        {"a key item too short for three values", tlvBody(1, {item(1, 4, 4)}), false, 0, 0, 0},
        {"a head cut by the body's end", tlvBody(2, {item(2, 16, 16), {3, 0}}), true, 1, 0, 0},
        {"an empty bitmap is not kept", tlvBody(1, {item(3, 0, 0)}), false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = parseDeviceQueryAnswerTlv(c.body.data(), c.body.size());
        ASSERT_TRUE(m);
        // Unlike in the counted forms, the flag here depends on a server item being found.
        EXPECT_EQ(m->hasServers, c.hasServers);
        EXPECT_EQ(m->servers.count, c.servers);
        EXPECT_EQ(m->features.size(), c.features);
        EXPECT_EQ(static_cast<int16_t>(m->groupKey[0]), c.key0);
    }
    // The key values are signed bytes at item data 0, 2 and 4.
    std::vector<uint8_t> key = item(1, 6, 0);
    // Reading 16-bit words instead would turn the first value, 0xfe, into 254 and not -2.
    key.insert(key.end(), {0xfe, 0, 7, 0, 0x80, 0});
    // The body is a temporary that ends with this statement, so its length is worked out by hand:
    // 56 fixed bytes and 10 of the item make 66. The checks that follow look at the key values
    // alone.
    const auto m = parseDeviceQueryAnswerTlv(tlvBody(1, {key}).data(), 56 + key.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(static_cast<int16_t>(m->groupKey[0]), -2);
    EXPECT_EQ(m->groupKey[1], 7);
    EXPECT_EQ(static_cast<int16_t>(m->groupKey[2]), -128);
}

TEST(WireRead, PeerAndLanMessagesReadTheirForms) {
    const std::vector<uint8_t> b = patterned(200);
    // Session data: the form follows the header flags; an id block's payload offset must lie
    // within the body.
    {
        // With both flags set the id's two words are at 4 and 12, with four bytes between them
        // that are not part of it. With the reliable flag alone the id is the 16-bit value at 4.
        const auto reliable16 =
            parseDataIdentity(NETC_FLAG_RELIABLE | NETC_FLAG_RANDOM_ID, b.data(), 16);
        EXPECT_EQ(reliable16->form, DataIdentity::Form::ReliableLong);
        EXPECT_EQ(reliable16->randomId.id, u32At(b, 4));
        EXPECT_EQ(reliable16->randomId.second, u32At(b, 12));
        const auto reliable12 = parseDataIdentity(NETC_FLAG_RELIABLE, b.data(), 12);
        EXPECT_EQ(reliable12->form, DataIdentity::Form::ReliableShort);
        EXPECT_EQ(reliable12->randomId.id, u16At(b, 4));
        EXPECT_EQ(reliable12->randomId.kind, static_cast<uint32_t>(NETC_RANDOM_ID_SHORT));
        EXPECT_EQ(parseDataIdentity(0, b.data(), 0)->form, DataIdentity::Form::Header);
    }
    struct {
        // An offset may run from 12, the end of the id block, up to the body's length. 12 in 12
        // and 100 in 100 are empty payloads; 11 and 0 would point into the block itself.
        uint32_t offset;
        size_t n;
        bool ok;
    } offsets[] = {{12, 12, true},    {12, 100, true},  {100, 100, true},
                   {101, 100, false}, {11, 100, false}, {0, 100, false}};
    for (const auto& o : offsets) {
        std::vector<uint8_t> d = patterned(o.n);
        // Each offset in the table is below 256, so one byte holds it and the other three of the
        // little-endian word are cleared.
        d[0] = static_cast<uint8_t>(o.offset);
        d[1] = d[2] = d[3] = 0;
        const auto m = parseDataIdentity(NETC_FLAG_RANDOM_ID, d.data(), d.size());
        EXPECT_EQ(m.has_value(), o.ok) << o.offset << " in " << o.n;
        if (m) {
            EXPECT_EQ(m->payloadOffset, o.offset);
            EXPECT_EQ(m->randomId.id, u32At(d, 4));
        }
    }
    for (const size_t n : {0u, 7u, 8u, 9u}) {
        const auto m = parseBodyId(b.data(), n);
        // The lengths separate the two flags: 8 bytes set both, while 9 leave the id whole but the
        // body no longer exact.
        EXPECT_EQ(m->whole, n >= 8) << n;
        EXPECT_EQ(m->exact, n == 8) << n;
    }
    for (const size_t n : {24u, 27u, 28u}) {
        const auto m = parseProbe(b.data(), n);
        EXPECT_EQ(m->shortForm, n < 28) << n;
        EXPECT_EQ(m->shortId.id, u16At(b, 20));
        // Below 28 bytes the second word is cut. At 24 it is 0, and at 27 it is 0x00b9b2ab, with
        // the missing top byte as zero. A shorter pattern is a prefix of a longer one, so
        // patterned(n) gives the expected value.
        EXPECT_EQ(m->randomId.second, n >= 28 ? u32At(b, 24) : u32At(patterned(n), 24));
    }
    for (const size_t n : {51u, 52u, 71u, 72u}) {
        const auto m = parseLanSearch(b.data(), n);
        // The mode word ends at 51, so 52 is the first length that holds all of it, and the fields
        // below are compared from there on.
        EXPECT_EQ(m->olderForm, n < 52) << n;
        EXPECT_EQ(m->hasGroup, n >= 72) << n;
        if (!m->olderForm) {
            EXPECT_EQ(m->mode, u32At(b, 48));
            EXPECT_EQ(m->randomId.id, u32At(b, 40));
            EXPECT_EQ(m->versionWord, u32At(b, 36));
        }
    }
    struct {
        // The older form is met at 168, but 183 must give Other: having at least 168 bytes is not
        // enough.
        size_t n;
        LanAnswer::Form form;
    } answers[] = {{36, LanAnswer::Form::Bare},
                   {100, LanAnswer::Form::Other},
                   {168, LanAnswer::Form::Older},
                   {183, LanAnswer::Form::Other},
                   {184, LanAnswer::Form::Full}};
    const std::vector<uint8_t> big = patterned(184);
    for (const auto& a : answers) {
        SCOPED_TRACE(a.n);
        const auto m = parseLanAnswer(big.data(), a.n);
        EXPECT_EQ(m->form, a.form);
        EXPECT_EQ(m->name[128], '\0');
        if (a.form == LanAnswer::Form::Bare) {
            // The body ends at 36, where the name would start, and the reader gives a single space
            // instead of an empty name.
            EXPECT_EQ(std::string(m->name.data()), " ");
        } else {
            // The pattern's byte 36 is 255. Where char is signed it would read as -1 and differ
            // from the unsigned byte without the cast.
            EXPECT_EQ(static_cast<uint8_t>(m->name[0]), big[36]);
        }
        if (a.form == LanAnswer::Form::Full) {
            EXPECT_EQ(m->versionWord, u32At(big, 168));
            EXPECT_EQ(m->randomId.id, u32At(big, 172));
            // This word ends at 184, the full form's length.
            EXPECT_EQ(m->result, static_cast<int32_t>(u32At(big, 180)));
        }
    }
    // 39 bytes hold everything compared here: the identity at 0 to 27, the result at 28 to 31, and
    // the status bytes up to 38.
    const auto capability = parseCapabilityAnswer(b.data(), 39);
    EXPECT_EQ(capability->identity[27], b[27]);
    EXPECT_EQ(capability->result, static_cast<int32_t>(u32At(b, 28)));
    EXPECT_EQ(capability->status[6], b[38]);
}

}  // namespace
