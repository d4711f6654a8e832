// The tunnel's data packets byte for byte: padding, the frame around them, parsing and its
// failures, checked against OpenSSL's own AES-128-CBC.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BasePacket.h"
#include "ConnTunnelCodec.h"
#include "DrmCrypto.h"
#include "ReqInfoHeader.h"

namespace {

// The IV is computed from the key, so the key has to be filled first. Tests hand one Keys object
// both to the codec's cipher and to evp(), so the two sides work with the same pair.
struct Keys {
    unsigned char key[16];
    unsigned char iv[16];
    Keys() {
        CDrmCrypto::MakeTunnelKey(123456789, key);
        CDrmCrypto::MakeTunnelIV(key, iv);
    }
};

// The casts are there because the setters take non-const pointers while the tests hold their Keys
// const. The returned cipher is handed over to one codec, so two codecs in a test have no cipher
// object in common.
std::unique_ptr<TAESCipher> keyedCipher(const Keys& k) {
    auto cipher = std::make_unique<TAESCipher>(AES_MODE_CBC128);
    cipher->SetCipherKey(const_cast<unsigned char*>(k.key), AES_KEY_128);
    cipher->SetIniVector(const_cast<unsigned char*>(k.iv));
    return cipher;
}

// OpenSSL directly: one CBC pass from the IV, with or without its own PKCS#7 padding.
std::vector<unsigned char> evp(bool encrypt, const Keys& k, const unsigned char* in, int length,
                               bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.key, k.iv, encrypt ? 1 : 0);
    // With padding off the input has to be a multiple of 16 bytes, or the final step fails. That
    // mode lets a test encrypt plain text whose own last bytes stand as the padding, valid or not.
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // Padding adds at most one block of 16 bytes, so 32 spare bytes hold whatever the update and
    // final steps write beyond the input length.
    std::vector<unsigned char> out(static_cast<size_t>(length) + 32);
    int n1 = 0, n2 = 0;
    const bool ok = EVP_CipherUpdate(ctx, out.data(), &n1, in, length) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // An error in either step, such as bad padding found by the final one, gives an empty vector,
    // which a caller expecting data sees as a mismatch.
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

// Copying the bytes avoids an unaligned read inside the frame. The result takes the machine's own
// byte order, so it is the little-endian value on a little-endian machine.
uint32_t le32(const char* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// The values show byte order and sign: the four bytes of reqId all differ, seq is negative, and
// the two ports have unequal high and low bytes (8080 is 0x1F90, 10001 is 0x2711).
ReqInfoHeader sampleHeader() {
    ReqInfoHeader h;
    h.reqId = 0x01020304;
    h.seq = -4;
    h.type = kReqInfoService;
    h.ownPort = 8080;
    h.peerPort = 10001;
    return h;
}

}  // namespace

TEST(M2MTunnelCodec, PaddingLengthsGiveTheFrameSizesAndOpenSslReadsThem) {
    const Keys k;
    ConnTunnelCodec codec(keyedCipher(k));
    // The payload is a 16-byte header plus the padded data, and padding adds 1 to 16 bytes. So 15
    // bytes pad to 16 and give 32, while 16 bytes already fill a block, gain a whole block of
    // padding and give 16 + 32 = 48.
    const struct {
        int length;
        int payload;
    } cases[] = {{0, 32}, {15, 32}, {16, 48}, {17, 48},
                 {1, 32}, {31, 48}, {32, 64}, {65536, 65536 + 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string data(static_cast<size_t>(c.length), '\0');
        for (int i = 0; i < c.length; ++i)
            data[static_cast<size_t>(i)] = static_cast<char>(i * 7);
        size_t frameLength = 0;
        const char* frame =
            codec.encodeDataFrame(sampleHeader(), data.data(), c.length, frameLength);
        ASSERT_NE(frame, nullptr);
        // The 8 bytes in front are two 32-bit words, the command and the payload length. The
        // length word leaves those 8 bytes out.
        ASSERT_EQ(frameLength, static_cast<size_t>(8 + c.payload));
        EXPECT_EQ(le32(frame), 0u);  // command 0
        EXPECT_EQ(le32(frame + 4), static_cast<uint32_t>(c.payload));

        // What a receiving stream sees: the frame's payload with the mask removed.
        CBasePacket received(0, c.payload, frame + 8);
        const auto* plain = reinterpret_cast<const unsigned char*>(received.GetData());
        const ReqInfoHeader h = ReqInfoHeader::readFrom(plain);
        EXPECT_EQ(h.reqId, 0x01020304);
        EXPECT_EQ(h.seq, -4);
        EXPECT_EQ(h.type, kReqInfoService);
        EXPECT_EQ(h.ownPort, 8080);
        EXPECT_EQ(h.peerPort, 10001);

        // OpenSSL's CBC with its PKCS#7 padding gives back exactly the data.
        const auto opened = evp(false, k, plain + 16, c.payload - 16, true);
        EXPECT_EQ(std::string(opened.begin(), opened.end()), data);

        ReqInfoHeader parsed;
        std::vector<unsigned char> out;
        ASSERT_TRUE(codec.splitDataPacket(received.GetData(), c.payload, parsed, out));
        EXPECT_EQ(std::string(out.begin(), out.end()), data);
        EXPECT_EQ(parsed.peerPort, 10001);

        // Straight from the frame as it arrived, still masked (the last group, unmasked, lies
        // in the last cipher block), into a buffer a longer packet left behind.
        ReqInfoHeader straight;
        std::vector<unsigned char> fromWire(70000, 0xEE);
        ASSERT_TRUE(codec.splitMaskedDataPacket(frame + 8, c.payload, straight, fromWire));
        EXPECT_EQ(std::string(fromWire.begin(), fromWire.end()), data);
        // Comparing raw bytes covers the whole header at once, so the masked route has to fill in
        // each field exactly as the unmasked one did.
        EXPECT_EQ(std::memcmp(&straight, &parsed, sizeof straight), 0);
    }
}

// Several packets encoded side by side (a long read) are, frame for frame, what encoding each
// alone gives, and OpenSSL opens each: lengths on both sides of block boundaries, empty ones,
// a long one, data at odd addresses (the whole blocks are encrypted straight from the caller's
// bytes, the partial block and padding from a copy), and the caller's bytes stay as they were.
TEST(M2MTunnelCodec, PacketsEncodedTogetherEqualEachEncodedAlone) {
    const Keys k;
    ConnTunnelCodec together(keyedCipher(k));
    ConnTunnelCodec alone(keyedCipher(k));
    // 1048576 is a whole number of blocks, so the 5 extra bytes leave a partial block that takes
    // 11 bytes of padding, 1048592 in all.
    const int large = (1 << 20) + 5;  // longer than the tunnel sends, well within a frame
    // Lengths sit around block edges: 65520 is exactly 4095 blocks, 65521 is one byte over, and
    // 65535 is one byte short of the next edge. Groups hold from one packet up to the limit of
    // eight, some of equal lengths and some mixing very long packets with empty ones.
    const std::vector<std::vector<int>> groups = {
        {1},
        {15, 16, 17},
        {0, 31, 32, 33},
        {65536, 65535, 65521, 65520},
        {4096, 0, 1},
        {large, 48, 65537},
        {16, 16, 16, 16},
        {65536, 1, 65536, 17},
        {0, 0, 0, 0},
        {4095, 4097, 12345, 7},
        {16, 16, 16, 16, 16},
        {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536},
        {1, 65536, 17, 0, 4096, 15, 16, 65521}};
    size_t most = 0;
    for (const auto& group : groups) {
        size_t sum = 0;
        for (int length : group)
            sum += static_cast<size_t>(length);
        most = std::max(most, sum);
    }
    // The packets of a group lie one after another in this buffer, so it needs the largest group's
    // sum. The 8 extra bytes cover the starting offset, which is at most 3.
    std::string source(most + 8, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes, as i * 131 alone would in
    // a char. Data taken from a wrong place in the source therefore shows up as a difference.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 131 + i / 251);
    const std::string before = source;
    for (size_t g = 0; g < groups.size(); ++g) {
        const std::vector<int>& lengths = groups[g];
        SCOPED_TRACE(::testing::Message() << "group " << g);
        const int n = static_cast<int>(lengths.size());
        ReqInfoHeader headers[8];
        const char* data[8];
        size_t at = 1 + g % 3;  // odd offsets: unaligned
        for (int i = 0; i < n; ++i) {
            headers[i] = sampleHeader();
            // Groups hold fewer than ten packets, so each number is used once: packet 3 of group 2
            // gets 23. A header placed in front of the wrong packet would break the comparison.
            headers[i].seq = static_cast<int32_t>(g * 10 + static_cast<size_t>(i));
            data[i] = source.data() + at;
            at += static_cast<size_t>(lengths[static_cast<size_t>(i)]);
        }
        size_t totalLength = 0;
        const char* frames =
            together.encodeDataFrames(headers, data, lengths.data(), n, totalLength);
        ASSERT_NE(frames, nullptr);
        // The returned pointer leads into the codec's own buffer, so the frames are copied out.
        // The single frames come from a second codec and cannot overwrite them either.
        const std::string all(frames, totalLength);
        std::string expected;
        for (int i = 0; i < n; ++i) {
            const int length = lengths[static_cast<size_t>(i)];
            size_t frameLength = 0;
            const char* frame = alone.encodeDataFrame(headers[i], data[i], length, frameLength);
            ASSERT_NE(frame, nullptr);
            const int payload = static_cast<int>(frameLength) - 8;
            // encodeDataFrame and paddedLength have to agree on the size: a length of 17 pads to
            // 32, so the payload is 48.
            ASSERT_EQ(payload, 16 + ConnTunnelCodec::paddedLength(length));
            CBasePacket received(0, payload, frame + 8);
            const auto* plain = reinterpret_cast<const unsigned char*>(received.GetData());
            const auto opened = evp(false, k, plain + 16, payload - 16, true);
            EXPECT_EQ(std::string(opened.begin(), opened.end()), std::string(data[i], length))
                << "packet " << i;
            expected.append(frame, frameLength);
        }
        // The strings can be over a megabyte long. Comparing them inside EXPECT_TRUE keeps their
        // contents out of a failure message, which EXPECT_EQ would print.
        EXPECT_TRUE(all == expected);
    }
    EXPECT_TRUE(source == before);
    // One write takes one to eight packets.
    ReqInfoHeader nine[9];
    const char* nineData[9];
    const int nineLengths[9] = {};
    for (int i = 0; i < 9; ++i) {
        nine[i] = sampleHeader();
        nineData[i] = source.data();
    }
    // Starts at 1 so that the zero checked below proves that a refused call resets the length.
    size_t refused = 1;
    EXPECT_EQ(together.encodeDataFrames(nine, nineData, nineLengths, 9, refused), nullptr);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(together.encodeDataFrames(nine, nineData, nineLengths, 0, refused), nullptr);
}

TEST(M2MTunnelCodec, EveryPacketRestartsFromTheIvAndBuffersAreReused) {
    const Keys k;
    ConnTunnelCodec codec(keyedCipher(k));
    const std::string data(100, 'x');
    size_t n1 = 0, n2 = 0;
    const char* firstFrame = codec.encodeDataFrame(sampleHeader(), data.data(), 100, n1);
    // Copied because the next encode writes into the same buffer; comparing the two pointers'
    // contents directly would compare the second frame with itself.
    const std::string first(firstFrame, n1);
    const char* again = codec.encodeDataFrame(sampleHeader(), data.data(), 100, n2);
    EXPECT_EQ(first, std::string(again, n2));  // same plain text, same cipher text

    // A large packet sizes the frame buffer; smaller ones after it use the same memory.
    const std::string big(60000, 'y');
    size_t n3 = 0;
    const char* bigFrame = codec.encodeDataFrame(sampleHeader(), big.data(), 60000, n3);
    const char* smallFrame = codec.encodeDataFrame(sampleHeader(), data.data(), 100, n2);
    EXPECT_EQ(bigFrame, smallFrame);

    // The receiving side reuses the caller's vector the same way.
    const char* bigAgain = codec.encodeDataFrame(sampleHeader(), big.data(), 60000, n3);
    const std::string bigCopy(bigAgain, n3);
    CBasePacket bigReceived(0, static_cast<int>(n3 - 8), bigCopy.data() + 8);
    CBasePacket smallReceived(0, static_cast<int>(n1 - 8), first.data() + 8);
    std::vector<unsigned char> out;
    ReqInfoHeader h;
    ASSERT_TRUE(codec.splitDataPacket(bigReceived.GetData(), bigReceived.GetLength(), h, out));
    // An equal address after the smaller packet shows that the vector kept its allocation. Growing
    // back to 60000 bytes then stays within that capacity, so the address still holds.
    const unsigned char* storage = out.data();
    ASSERT_TRUE(codec.splitDataPacket(smallReceived.GetData(), smallReceived.GetLength(), h, out));
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(std::string(out.begin(), out.end()), data);
    // Growing back over what the small one left: exactly the large text again.
    ASSERT_TRUE(codec.splitDataPacket(bigReceived.GetData(), bigReceived.GetLength(), h, out));
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(std::string(out.begin(), out.end()), big);
}

TEST(M2MTunnelCodec, BrokenPayloadsAreRefused) {
    const Keys k;
    ConnTunnelCodec codec(keyedCipher(k));
    // Builds an unmasked payload, a clear header followed by the cipher text of exactly these
    // bytes. OpenSSL's padding is off, so the tail of the plain text is what the codec will read
    // as padding; the plain text has to be whole blocks.
    auto payloadWithPlain = [&](const std::vector<unsigned char>& plain) {
        std::string payload(16, '\0');
        sampleHeader().writeTo(reinterpret_cast<unsigned char*>(payload.data()));
        const auto cipher = evp(true, k, plain.data(), static_cast<int>(plain.size()), false);
        payload.append(cipher.begin(), cipher.end());
        return payload;
    };
    std::vector<unsigned char> endsWithZero(16, 5);
    endsWithZero[15] = 0;
    // 17 is repeated throughout, so the bytes agree with each other and only the rule that padding
    // is at most 16 bytes can refuse them.
    std::vector<unsigned char> endsWith17(32, 17);
    // The last byte, 4, claims four padding bytes of value 4, but the three before it are 9, 3 and
    // 3.
    std::vector<unsigned char> mismatched(16, 9);
    mismatched[13] = 3;
    mismatched[14] = 3;
    mismatched[15] = 4;
    std::vector<unsigned char> fullBlock(32, 'a');
    std::fill(fullBlock.begin() + 16, fullBlock.end(), 16);

    // A payload is the 16-byte header plus zero or more whole blocks. So 16 bytes are a valid
    // empty packet, 15 do not hold a header, and 20 and 31 leave a partial block behind it.
    const struct {
        const char* name;
        std::string payload;
        bool ok;
        size_t dataLength;
    } cases[] = {
        {"header only", std::string(16, '\1'), true, 0},
        {"20 bytes", std::string(20, '\1'), false, 0},
        {"15 bytes", std::string(15, '\1'), false, 0},
        {"31 bytes", std::string(31, '\1'), false, 0},
        {"last byte 0", payloadWithPlain(endsWithZero), false, 0},
        {"last byte 17", payloadWithPlain(endsWith17), false, 0},
        {"3 3 4", payloadWithPlain(mismatched), false, 0},
        {"whole padding block", payloadWithPlain(fullBlock), true, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReqInfoHeader h;
        // Three bytes are left in the vector beforehand, so a size of 0 proves that the codec
        // empties it on failure and for a bare header too.
        std::vector<unsigned char> out(3, 1);
        EXPECT_EQ(
            codec.splitDataPacket(c.payload.data(), static_cast<int>(c.payload.size()), h, out),
            c.ok);
        EXPECT_EQ(out.size(), c.dataLength);
        // The same payload as it travels, masked, gives the same answer.
        std::string masked = c.payload;
        // Works in place on a copy, turning the plain payload into the form that
        // splitMaskedDataPacket expects.
        CBasePacket::GetDataThruMask(masked.data(), static_cast<int>(masked.size()));
        std::vector<unsigned char> fromWire(3, 1);
        EXPECT_EQ(codec.splitMaskedDataPacket(masked.data(), static_cast<int>(masked.size()), h,
                                              fromWire),
                  c.ok);
        EXPECT_EQ(fromWire.size(), c.dataLength);
    }
    ReqInfoHeader h;
    std::vector<unsigned char> out;
    EXPECT_FALSE(codec.splitDataPacket(nullptr, 0, h, out));
    EXPECT_FALSE(codec.splitMaskedDataPacket(nullptr, 0, h, out));
}

TEST(M2MTunnelCodec, RemovePaddingCodes) {
    // Code 0 means the padding was removed, -2 that the last byte lies outside 1 to 16, and -3
    // that the bytes it covers do not all equal it. On failure the data keeps its 16 bytes. With a
    // tail of 3 3 3 the last three go and 13 remain.
    const struct {
        std::vector<unsigned char> plain;
        int code;
        size_t left;
    } cases[] = {
        {std::vector<unsigned char>(16, 16), 0, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}, 0, 15},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}, -2, 16},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}, -2, 16},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 3, 3, 4}, -3, 16},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 3, 3, 3}, 0, 13},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> data = c.plain;
        // The same vector is input and output here, so the function must have finished reading the
        // bytes before it changes the vector.
        EXPECT_EQ(ConnTunnelCodec::RemovePadding(data.data(), static_cast<int>(data.size()), data),
                  c.code);
        EXPECT_EQ(data.size(), c.left);
    }
    // A count of 0 writes nothing. A count of 3 writes the value 3 to area[2] through area[4] and
    // leaves area[5] as it was.
    unsigned char area[20] = {};
    ConnTunnelCodec::AddPadding(area + 2, 0);
    EXPECT_EQ(area[2], 0);
    ConnTunnelCodec::AddPadding(area + 2, 3);
    EXPECT_EQ(area[2], 3);
    EXPECT_EQ(area[4], 3);
    EXPECT_EQ(area[5], 0);
}

TEST(M2MTunnelCodec, HeaderTravelsLittleEndianAndTheHooksLeaveItAlone) {
    unsigned char wire[16];
    ReqInfoHeader h = sampleHeader();
    ReqInfoHeader before = h;
    translateToNetwork(h);
    translateFromNetwork(h);
    EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0);
    h.writeTo(wire);
    // In order: reqId 0x01020304 with its low byte first, seq -4 in two's complement, the type,
    // 8080 as 90 1F, 10001 as 11 27, and two zero bytes at the end.
    const unsigned char expected[16] = {0x04, 0x03, 0x02, 0x01, 0xFC, 0xFF, 0xFF, 0xFF,
                                        0x02, 0x00, 0x90, 0x1F, 0x11, 0x27, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(wire, expected, 16), 0);
    const ReqInfoHeader back = ReqInfoHeader::readFrom(wire);
    EXPECT_EQ(std::memcmp(&back, &before, sizeof back), 0);
}

TEST(M2MTunnelCodec, WithoutCipherNothingIsEncodedOrDecrypted) {
    ConnTunnelCodec codec(nullptr);
    size_t n = 0;
    EXPECT_EQ(codec.encodeDataFrame(sampleHeader(), "abc", 3, n), nullptr);
    std::string payload(48, '\0');
    ReqInfoHeader h;
    std::vector<unsigned char> out;
    // 48 bytes are a header and two cipher blocks, which need the cipher. The 16 bytes of the next
    // call hold nothing to decrypt, so they parse without one.
    EXPECT_FALSE(codec.splitDataPacket(payload.data(), 48, h, out));
    EXPECT_TRUE(codec.splitDataPacket(payload.data(), 16, h, out));  // a bare header
}
