#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// One framed packet of every kit TCP stream:
//   offset 0  int32 command id     (little-endian)
//   offset 4  int32 payload length (little-endian)
//   offset 8  payload, masked
// Masking: every 4-byte group of the payload except the last one (which holds the final 1 to 4
// bytes) is XORed, as a little-endian 32-bit word, with 0x00006C2E. Payloads of 4 bytes or
// less travel plain. Masking and unmasking are the same operation.
class CBasePacket {
  public:
    static constexpr int HeaderSize = 8;
    // Largest payload a stream accepts; a frame announcing more (or a negative length) is a
    // broken peer and ends the stream.
    static constexpr int MaxPayloadLength = 16 * 1024 * 1024;

    // Builds one frame from length bytes at data: the header, then a masked copy of the bytes.
    // Built from plain bytes it is the wire form; built from the masked bytes of a received
    // frame, GetData() gives the plain payload. A negative length is taken as 0; a null data
    // pointer gives a zero-filled payload.
    CBasePacket(int commandId, int length, const char* data);
    ~CBasePacket() = default;
    CBasePacket(const CBasePacket& other);
    CBasePacket& operator=(const CBasePacket& other);
    CBasePacket(CBasePacket&&) noexcept = default;
    CBasePacket& operator=(CBasePacket&&) noexcept = default;

    int GetCommandID() const { return commandId; }
    int GetLength() const { return length; }
    // The payload (length bytes, nothing after them); null when the length is 0.
    const char* GetData() const { return length > 0 ? raw.get() + HeaderSize : nullptr; }

    // The whole frame as it goes on the wire and its length (payload length + 8).
    const char* getRawPacketPtr() const { return raw.get(); }
    int getRawPacketLength() const { return length + HeaderSize; }

    // Reads the two header words. False (outputs untouched) when fewer than 8 bytes are given.
    static bool getHeaderInfo(const char* bytes, unsigned long size, int& commandId, int& length);

    // Applies the masking transformation in place; nothing for a null buffer.
    static void GetDataThruMask(char* data, int length);
    // Writes the masked (or unmasked) form of length bytes at from to to, in one pass; to may
    // be from, otherwise the two must not overlap.
    static void CopyThruMask(char* to, const char* from, int length);

  private:
    int commandId = 0;
    int length = 0;
    std::unique_ptr<char[]> raw;
};
