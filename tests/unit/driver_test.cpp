// The driver and its probes against the scripted platform: every message,
// every status, the exact requests made of the platform and their order.

#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Each test describes the platform's answers in fakeScript, runs wmain in the test's own process
// through Start, and then checks the returned status, the printed text and what fakeRecord noted
// of the calls. Start clears the record but leaves the script alone, so the script must be set
// before the run. Both are globals: the fixture resets them before each test, and the tests that
// walk a table reset them again for each row. After a second run the record speaks for that run
// alone, while an Outcome keeps its own status and text.
struct Outcome {
    int status;
    std::string output;
};

wchar_t program[] = L"C:\\tools\\Quindare.exe";
wchar_t file[] = L"data.bin";

Outcome Start(std::vector<wchar_t*> args)
{
    // Only the record: clearing the script here would undo what the test has just set. Without
    // this, the calls and formats of an earlier run would still stand before this one's.
    fakeRecord = FakeRecord{};
    std::vector<wchar_t*> argv = args;
    argv.push_back(nullptr);
    wchar_t* envp[] = {nullptr};
    // argc comes from args, not argv, so the closing null pointer is there, as C requires, but is
    // not counted: {program, file} gives argc 2 and three pointers.
    const int status = wmain(static_cast<int>(args.size()), argv.data(), envp);
    return {status, fakeRecord.output};
}

Outcome StartOnFile()
{
    return Start({program, file});
}

class Driver : public ::testing::Test {
  protected:
    void SetUp() override { ResetFake(); }
};

TEST_F(Driver, WithoutPathPrintsUsageAlone)
{
    const Outcome run = Start({program});
    EXPECT_EQ(run.output, "usage: C:\\tools\\Quindare.exe <<file>>\n\n");
    EXPECT_EQ(run.status, 2);
    // No "open" among the calls: the missing path must be noticed before anything is asked of the
    // platform.
    EXPECT_EQ(fakeRecord.calls, (std::vector<std::string>{"print", "finish"}));
}

TEST_F(Driver, OpenFailurePrintsPathThenHandleErrorAndUsage)
{
    fakeScript.openFails = true;
    const Outcome run = StartOnFile();
    EXPECT_EQ(run.output, "filename is data.bin\n"
                          "FILEHandle Error\n"
                          "usage: C:\\tools\\Quindare.exe <<file>>\n\n");
    EXPECT_EQ(run.status, 2);
    // The handle error and the usage are one print, and no size query follows a failed open.
    EXPECT_EQ(fakeRecord.calls, (std::vector<std::string>{"print", "open", "print", "finish"}));
}

TEST_F(Driver, OpensThePathForReadingWithWriteSharingOnly)
{
    fakeScript.logical.low = fakeScript.compressed.low = 3;
    StartOnFile();
    const FakeOpen& open = fakeRecord.open;
    EXPECT_EQ(open.path, file);
    // Literal values, so that the check does not lean on the header's constants: GENERIC_READ
    // here, then FILE_SHARE_WRITE, OPEN_EXISTING and FILE_ATTRIBUTE_NORMAL.
    EXPECT_EQ(open.access, 0x80000000u);
    EXPECT_EQ(open.share, 2u);
    EXPECT_EQ(open.security, nullptr);
    EXPECT_EQ(open.disposition, 3u);
    EXPECT_EQ(open.flags, 0x80u);
    EXPECT_EQ(open.templateFile, nullptr);
    EXPECT_EQ(fakeRecord.sizeHandle, kFakeHandle);
    // By the same path string, not a copy and not the handle.
    EXPECT_EQ(fakeRecord.compressedPath, file);
    EXPECT_EQ(fakeRecord.calls, (std::vector<std::string>{"print", "open", "size", "print",
                                                          "compressed", "print", "finish"}));
}

struct SizeCase {
    const char* name;
    // Low half, high half, then the error the query leaves, if any: {7, 1} is 2^32 + 7, printed as
    // 4294967303.
    FakeQuery logical, compressed;
    const char* lines;
    std::vector<std::wstring> sizeFormats;  // every format printed after the path's
    // 0 when the sizes are equal, 1 when they differ, 2 when a query failed.
    int status;
    // The error already standing when the first query is made; a row that leaves it out starts
    // with none.
    DWORD errorAfterOpen = NO_ERROR;
};

// Sizes as the platform hands them over, and failures as it reports them: a
// query has failed only when its low half is INVALID_FILE_SIZE and it left
// an error of its own behind.
TEST_F(Driver, PrintsBothSizesComparesAll64BitsAndTellsAFailedQuery)
{
    // "%u" is expected while the high half is zero, up to 4294967295, and "%I64u" from 2^32 on.
    // Both print a small number alike, so the output alone could not tell which was used; hence
    // the separate check of the formats.
    const std::wstring u1 = L"GetFileSize=%u\n", w1 = L"GetFileSize=%I64u\n";
    const std::wstring u2 = L"GetCompressedFileSize=%u\n", w2 = L"GetCompressedFileSize=%I64u\n";
    const std::wstring e1 = L"GetFileSize Error\n", e2 = L"GetCompressedFileSize Error\n";
    const SizeCase cases[] = {
        {"equal", {5, 0}, {5, 0}, "GetFileSize=5\nGetCompressedFileSize=5\n", {u1, u2}, 0},
        {"zero", {0, 0}, {0, 0}, "GetFileSize=0\nGetCompressedFileSize=0\n", {u1, u2}, 0},
        {"smaller",
         {8192, 0},
         {4096, 0},
         "GetFileSize=8192\nGetCompressedFileSize=4096\n",
         {u1, u2},
         1},
        {"larger", {5, 0}, {4096, 0}, "GetFileSize=5\nGetCompressedFileSize=4096\n", {u1, u2}, 1},
        {"2^32 against 0",
         {0, 1},
         {0, 0},
         "GetFileSize=4294967296\nGetCompressedFileSize=0\n",
         {w1, u2},
         1},
        {"low halves equal",
         {7, 1},
         {7, 0},
         "GetFileSize=4294967303\nGetCompressedFileSize=7\n",
         {w1, u2},
         1},
        {"both above 2^32",
         {1, 2},
         {1, 2},
         "GetFileSize=8589934593\nGetCompressedFileSize=8589934593\n",
         {w1, w2},
         0},
        {"low half all ones, no error",
         {0xFFFFFFFF, 0},
         {0xFFFFFFFF, 0},
         "GetFileSize=4294967295\nGetCompressedFileSize=4294967295\n",
         {u1, u2},
         0},
        {"largest",
         {0xFFFFFFFF, 0xFFFFFFFF},
         {0xFFFFFFFF, 0xFFFFFFFF},
         "GetFileSize=18446744073709551615\nGetCompressedFileSize=18446744073709551615\n",
         {w1, w2},
         0},
        // A failed logical query stops the report before the compressed one.
        {"logical query failed", {0xFFFFFFFF, 0, 6}, {}, "GetFileSize Error\n", {e1}, 2},
        {"compressed query failed",
         {0xFFFFFFFF, 0},
         {0xFFFFFFFF, 0, 2},
         "GetFileSize=4294967295\nGetCompressedFileSize Error\n",
         {u1, e2},
         2},
        {"an error left behind by the open",
         {0xFFFFFFFF, 0},
         {0xFFFFFFFF, 0},
         "GetFileSize=4294967295\nGetCompressedFileSize=4294967295\n",
         {u1, u2},
         0,
         183},
        {"an error with another low half",
         {12, 0, 5},
         {12, 0, 5},
         "GetFileSize=12\nGetCompressedFileSize=12\n",
         {u1, u2},
         0},
        {"an error left behind by the logical query",
         {12, 0, 5},
         {0xFFFFFFFF, 0},
         "GetFileSize=12\nGetCompressedFileSize=4294967295\n",
         {u1, u2},
         1},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFake();
        // With 183 left standing and a low half of all ones, a driver that did not clear the error
        // before asking would take a size of 4294967295 for a failure.
        fakeScript.errorAfterOpen = c.errorAfterOpen;
        fakeScript.logical = c.logical;
        fakeScript.compressed = c.compressed;
        const Outcome run = StartOnFile();
        EXPECT_EQ(run.output, std::string("filename is data.bin\n") + c.lines);
        EXPECT_EQ(run.status, c.status);
        // Fatal, because begin() + 1 on an empty list would be undefined.
        ASSERT_FALSE(fakeRecord.formats.empty());
        EXPECT_EQ(
            std::vector<std::wstring>(fakeRecord.formats.begin() + 1, fakeRecord.formats.end()),
            c.sizeFormats);
        // Two formats after the path's mean that the compressed query was reached, even if it
        // failed; a failed logical query leaves just one.
        const bool compressedAsked = c.sizeFormats.size() == 2;
        EXPECT_EQ(std::count(fakeRecord.calls.begin(), fakeRecord.calls.end(), "compressed"),
                  compressedAsked ? 1 : 0);
    }
}

// Were the 1 from the logical query still in a shared cell, the compressed size would read
// 4294967296 instead of 0, the two would compare equal, and the status would be 0 instead of 1.
TEST_F(Driver, ZeroesTheHighHalfBeforeEachQuery)
{
    // The logical query leaves 1 in its cell; the compressed one writes none.
    fakeScript.logical = {0, 1};
    fakeScript.compressed = {0, 0, NO_ERROR, false};
    const Outcome run = StartOnFile();
    EXPECT_EQ(fakeRecord.highPassed, (std::vector<bool>{true, true}));
    EXPECT_EQ(fakeRecord.highOnEntry, (std::vector<DWORD>{0, 0}));
    EXPECT_EQ(run.output,
              "filename is data.bin\nGetFileSize=4294967296\nGetCompressedFileSize=0\n");
    EXPECT_EQ(run.status, 1);
}

TEST_F(Driver, AReportThatStandardOutputRefusedEndsInStatus2)
{
    // With the output intact these rows would end in 0, 1, 2 and 2, so the loss must override both
    // an equal and a differing result.
    const struct {
        const char* name;
        bool openFails;
        DWORD compressed;
        std::vector<wchar_t*> args;
    } cases[] = {
        {"sizes equal", false, 9, {program, file}},
        {"sizes differ", false, 4, {program, file}},
        {"open failed", true, 9, {program, file}},
        {"no path", false, 9, {program}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFake();
        fakeScript.openFails = c.openFails;
        fakeScript.logical = {9, 0};
        fakeScript.compressed = {c.compressed, 0};
        fakeScript.outputLost = true;
        const Outcome run = Start(c.args);
        EXPECT_EQ(run.status, 2);
        // Asked once, after everything was printed.
        EXPECT_EQ(fakeRecord.calls.back(), "finish");
        EXPECT_EQ(std::count(fakeRecord.calls.begin(), fakeRecord.calls.end(), "finish"), 1);
    }
}

TEST_F(Driver, ExtraArgumentsAreIgnored)
{
    fakeScript.logical = fakeScript.compressed = {9, 0};
    // Kept for comparison, since the next run clears the record.
    const Outcome alone = StartOnFile();
    wchar_t extra[] = L"--help";
    wchar_t more[] = L"other.bin";
    const Outcome run = Start({program, file, extra, more});
    EXPECT_EQ(run.output, alone.output);
    EXPECT_EQ(run.status, alone.status);
    EXPECT_EQ(fakeRecord.open.path, file);
}

TEST_F(Driver, ThePathIsPrintedAsTextNeverUsedAsAFormat)
{
    // Used as a format, this would fetch arguments that were never passed, and "%n" could write
    // through one of them.
    wchar_t tricky[] = L"%s%u%I64u%n%%.txt";
    fakeScript.openFails = true;
    // The program's name reaches the usage line, so it gets the same trial as the path.
    wchar_t tool[] = L"%s";
    const Outcome run = Start({tool, tricky});
    EXPECT_EQ(run.output,
              "filename is %s%u%I64u%n%%.txt\nFILEHandle Error\nusage: %s <<file>>\n\n");
    // The formats must be the fixed ones, with path and name passed as arguments; building them
    // into the format would show here.
    EXPECT_EQ(fakeRecord.formats,
              (std::vector<std::wstring>{L"filename is %s\n",
                                         L"FILEHandle Error\nusage: %s <<file>>\n\n"}));
}

}  // namespace
