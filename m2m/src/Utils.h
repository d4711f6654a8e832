#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small text and file helpers of the kit. Static only; safe from any thread.
class CUtils {
  public:
    class StringHelper {
      public:
        // Decimal conversions in the manner of strtoull / strtoul (leading blanks skipped, an
        // optional sign, digits up to the first other character, 0 without digits).
        static int64_t StrToINT64(std::string const& text);
        static int StringToInt(std::string const& text);  // truncated to 32 bits

        // Splits text at each occurrence of delimiter. A delimiter found at the very start of
        // what is left ends the splitting: that rest, delimiter included, is the last element
        // ("1..2" at "." gives "1" and ".2"). An empty text gives an empty list.
        static std::vector<std::string> StringToken(std::string const& text,
                                                    std::string const& delimiter);

        static std::string IntToString(int value);
        static std::string Int64ToString(int64_t value);
    };

    class FS {
      public:
        // True when the file can be opened for reading.
        static bool FileExists(std::string const& path);
        // The whole content; an empty text when the file cannot be opened.
        static std::string readFile(std::string const& path);
        // Replaces the file's content: written to a temporary file beside it and renamed over
        // it, so a reader never sees a half-written file. Failures are not reported (the
        // temporary file is removed).
        static void writeFile(std::string const& path, std::string const& content);
    };
};
