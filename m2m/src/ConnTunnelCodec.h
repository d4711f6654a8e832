#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "AESCipher.h"
#include "ReqInfoHeader.h"

// The byte work of the tunnel's data packets, free of I/O: AES-128-CBC through the tunnel's
// keyed TAESCipher (which runs on OpenSSL EVP), PKCS#7 padding, the CBasePacket frame around a
// packet, and the parsing of received payloads.
//
// Every packet is encrypted with one cipher call, which starts again from the stored IV, so
// packets decrypt independently and equal plain texts give equal cipher texts.
//
// Buffers are reused: the frame buffer and the caller's data vector grow to the largest packet
// seen and are never reallocated for smaller ones. Not thread-safe; one codec per tunnel, used on
// the tunnel's loop thread.
class ConnTunnelCodec {
  public:
    static constexpr int kCommandData = 0;
    static constexpr int kFrameHeaderSize = 8;  // CBasePacket header: command id, length
    static constexpr int kBlock = 16;

    // Takes the keyed cipher (AES-128-CBC with the tunnel key and IV); null leaves the codec
    // unable to encode or decrypt.
    explicit ConnTunnelCodec(std::unique_ptr<TAESCipher> cipher);
    ~ConnTunnelCodec();
    ConnTunnelCodec(const ConnTunnelCodec&) = delete;
    ConnTunnelCodec& operator=(const ConnTunnelCodec&) = delete;

    bool hasCipher() const { return cipher_ != nullptr; }

    // Length of the encrypted part for length data bytes: rounded up to a multiple of 16, and a
    // whole block of padding when length already is one (0 included).
    static int paddedLength(int length);

    // Builds the complete wire frame of one data packet: the CBasePacket header (command 0,
    // payload length), then the payload (the header and the ciphertext of the padded data),
    // masked as every CBasePacket payload is. data may be null when length is 0. The result
    // points into the codec's frame buffer and stays valid until the next call; frameLength
    // receives its size (8 + 16 + paddedLength(length)). Null when there is no cipher, the
    // length is negative or the frame would exceed CBasePacket::MaxPayloadLength.
    const char* encodeDataFrame(const ReqInfoHeader& header, const char* data, int length,
                                size_t& frameLength);
    // The frames of n (1 to 8) data packets one after the other in the frame buffer, their
    // bodies encrypted side by side (TAESCipher::EncryptMany). Null under the same conditions as
    // encodeDataFrame for any of them, or for another n; frameLength receives the total.
    const char* encodeDataFrames(const ReqInfoHeader* headers, const char* const* data,
                                 const int* lengths, int n, size_t& frameLength);

    // Parses one received data payload (already unmasked): the header, then the decrypted data
    // with its padding removed. Fails on a payload shorter than 16 bytes, an encrypted part that
    // is not a whole number of blocks, or bad padding. Exactly 16 bytes is a header with no data.
    bool splitDataPacket(const char* payload, int length, ReqInfoHeader& header,
                         std::vector<unsigned char>& data);

    // splitDataPacket on a payload as it arrived, still masked (CBasePacket): the header is
    // unmasked in a copy and the cipher text as the cipher reads it, so the payload is read once
    // and never written.
    bool splitMaskedDataPacket(const char* maskedPayload, int length, ReqInfoHeader& header,
                               std::vector<unsigned char>& data);

    // The split without a vector: the plain text goes to out, which has room for length - 16
    // bytes (the padding is written there too). Returns the plain text's length, or -1 where
    // the splits fail (nothing useful in out then). masked: the payload as it arrived.
    int openDataPacket(const char* payload, int length, bool masked, ReqInfoHeader& header,
                       unsigned char* out);

    // Writes count bytes of the value count at at, when count > 0.
    static void AddPadding(unsigned char* at, int count);

    // Checks the PKCS#7 padding of the length plain-text bytes at plain and shortens data to the
    // plain text without it. 0 on success; -2 when the last byte is 0 or above 16 (or longer
    // than the text); -3 when the padding bytes do not all hold the padding length.
    static int RemovePadding(const unsigned char* plain, int length,
                             std::vector<unsigned char>& data);

  private:
    // Both splits.
    bool splitPayload(const char* payload, int length, bool masked, ReqInfoHeader& header,
                      std::vector<unsigned char>& data);

    std::unique_ptr<TAESCipher> cipher_;
    std::vector<char> frame_;
};
