// The POSIX layer's text handling on its own: arguments in, output out.

#include "format_to_string.h"
#include "layer.h"
#include "winapi.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

// platform.h has no room for gtest's <wchar.h>.
bool FinishStandardOutput();

// Standard output as the layer's console sees it: this test's own write(),
// which the linker takes before the C library's. Each answer in the script is
// the most that one call takes, or an error; past the script every call takes
// all it is given.
namespace {

struct WriteAnswer {
    size_t takes;
    int error;
};

std::deque<WriteAnswer> writeScript;
std::string standardOutput;

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count)
{
    if (fd != STDOUT_FILENO) {
        return syscall(SYS_write, fd, bytes, count);
    }
    WriteAnswer answer = {count, 0};
    if (!writeScript.empty()) {
        answer = writeScript.front();
        writeScript.pop_front();
    }
    if (answer.error != 0) {
        errno = answer.error;
        return -1;
    }
    const size_t taken = answer.takes < count ? answer.takes : count;
    standardOutput.append(static_cast<const char*>(bytes), taken);
    return static_cast<ssize_t>(taken);
}

namespace {

std::wstring Decode(const std::string& bytes)
{
    std::wstring wide(bytes.size() + 1, L'?');
    const size_t length = DecodeBytes(bytes.c_str(), &wide[0]);
    EXPECT_EQ(wide[length], L'\0');
    wide.resize(length);
    return wide;
}

std::string Encode(const std::wstring& wide)
{
    std::string bytes(wide.size() * kMaxEncodedChar + 1, '?');
    EXPECT_TRUE(EncodeString(wide.c_str(), &bytes[0], bytes.size()));
    bytes.resize(bytes.find('\0'));
    return bytes;
}

TEST(Text, DecodesValidUtf8AndCarriesEveryOtherByte)
{
    const struct {
        std::string bytes;
        std::wstring wide;
    } cases[] = {
        {"plain.txt", L"plain.txt"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", L"caf\u00E9 \u2713 \U0001F600"},
        {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"caf\xE9", L"caf\xDCE9"},                          // Latin-1, not UTF-8
        {"\xC0\xAF", L"\xDCC0\xDCAF"},                      // overlong '/'
        {"\xE0\x80\xAF", L"\xDCE0\xDC80\xDCAF"},            // overlong, three bytes
        {"\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},            // an encoded surrogate
        {"\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},  // past U+10FFFF
        {"a\xE2\x82", L"a\xDCE2\xDC82"},                    // cut short at the end
        {"\xE2\x82x", L"\xDCE2\xDC82x"},                    // cut short before ASCII
        {"\x80\xBF\xFE\xFF", L"\xDC80\xDCBF\xDCFE\xDCFF"},
        {"\xED\xB2\x80", L"\xDCED\xDCB2\xDC80"},  // U+DC80 itself, encoded
        {"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Decode(c.bytes), c.wide);
        EXPECT_EQ(Encode(c.wide), c.bytes);
    }
}

TEST(Text, ArbitraryBytesRoundTripExactly)
{
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 24);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes(static_cast<size_t>(length(random)), ' ');
        for (char& b : bytes) {
            // Mostly high bytes, where the mistakes would be.
            b = static_cast<char>(byte(random) | (i % 2 == 0 ? 0x80 : 0));
        }
        ASSERT_EQ(Encode(Decode(bytes)), bytes);
    }
}

TEST(Text, WideValuesThatAreNoCharacterComeOutAsReplacement)
{
    for (const wchar_t value :
         {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDC7F), static_cast<wchar_t>(0xDD00),
          static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
        char out[kMaxEncodedChar];
        ASSERT_EQ(EncodeChar(value, out), 3u);
        EXPECT_EQ(std::string(out, 3), "\xEF\xBF\xBD");
    }
}

TEST(Text, EncodeStringKeepsToItsCapacity)
{
    char out[8];
    EXPECT_TRUE(EncodeString(L"caf\u00E9", out, 6));  // five bytes and the NUL
    EXPECT_STREQ(out, "caf\xC3\xA9");
    EXPECT_FALSE(EncodeString(L"caf\u00E9", out, 5));
    EXPECT_FALSE(EncodeString(L"", out, 0));
}

TEST(Format, ConvertsWhatTheToolUsesAndCopiesTheRest)
{
    int n = 0;
    EXPECT_EQ(FormatToString(&n, L"filename is %s\n", L"caf\u00E9 %u %s"),
              "filename is caf\xC3\xA9 %u %s\n");
    EXPECT_EQ(n, 23);
    EXPECT_EQ(FormatToString(&n, L"=%u|%u\n", 0u, 4294967295u), "=0|4294967295\n");
    EXPECT_EQ(n, 14);
    EXPECT_EQ(FormatToString(&n, L"=%I64u|%I64u", 18446744073709551615ull, 4294967296ull),
              "=18446744073709551615|4294967296");
    EXPECT_EQ(FormatToString(&n, L"%d %x %% %I64d %I6 %I %"), "%d %x %% %I64d %I6 %I %");
    EXPECT_EQ(n, 23);
    EXPECT_EQ(FormatToString(&n, L"[%s]", static_cast<const wchar_t*>(nullptr)), "[(null)]");
    EXPECT_EQ(FormatToString(&n, L"%s", L"caf\xDCE9"), "caf\xE9");
    EXPECT_EQ(FormatToString(&n, L""), "");
    EXPECT_EQ(n, 0);
}

TEST(Format, LongTextCrossesChunksIntact)
{
    const std::wstring wide(1000, L'\u2713');
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        expected += "\xE2\x9C\x93";
    }
    int n = 0;
    EXPECT_EQ(FormatToString(&n, L"<%s>", wide.c_str()), "<" + expected + ">");
    EXPECT_EQ(n, 1002);
    EXPECT_EQ(FormatToString(&n, wide.c_str()), expected);
}

// One test, in this order: a lost write stays lost for the rest of the run.
TEST(Console, CarriesOnThroughInterruptedAndShortWritesAndTellsOfALoss)
{
    const std::string report =
        "filename is caf\xC3\xA9.txt\nGetFileSize=4247\nGetCompressedFileSize=4096\n";
    winapi::wprintf(L"filename is %s\n", L"caf\u00E9.txt");
    winapi::wprintf(L"GetFileSize=%u\n", 4247u);
    winapi::wprintf(L"GetCompressedFileSize=%I64u\n", 4096ull);
    EXPECT_EQ(standardOutput, "") << "written before the end";
    writeScript = {{0, EINTR}, {5, 0}, {0, EINTR}, {1, 0}, {30, 0}};
    EXPECT_TRUE(FinishStandardOutput());
    EXPECT_EQ(standardOutput, report);
    EXPECT_TRUE(writeScript.empty());

    // Nothing more to write is no failure.
    EXPECT_TRUE(FinishStandardOutput());

    for (const int error : {ENOSPC, EBADF, EIO}) {
        SCOPED_TRACE(error);
        standardOutput.clear();
        winapi::wprintf(L"GetFileSize=%u\n", 12u);
        writeScript = {{4, 0}, {0, error}};
        EXPECT_FALSE(FinishStandardOutput());
        EXPECT_EQ(standardOutput, "GetF");
    }

    // A write that takes nothing would take nothing forever: a loss, not a hang.
    standardOutput.clear();
    winapi::wprintf(L"x\n");
    writeScript = {{0, 0}};
    EXPECT_FALSE(FinishStandardOutput());
}

}  // namespace
