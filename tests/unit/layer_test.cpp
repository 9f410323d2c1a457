// The POSIX layer's text handling on its own: arguments in, output out.

#include "access.h"
#include "btrfs.h"
#include "fake_kernel.h"
#include "format_to_string.h"
#include "layer.h"
#include "scripted_pages.h"
#include "volume.h"
#include "winapi.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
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
size_t writeCalls = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count)
{
    if (fd != STDOUT_FILENO) {
        return syscall(SYS_write, fd, bytes, count);
    }
    ++writeCalls;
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

// The layer's files are called here directly, with no command line behind
// them: every path is encoded anew.
const char* ArgumentBytes(const wchar_t* wide)
{
    (void)wide;
    return nullptr;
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
        // Each length's first and last character.
        {"\x01\x7F", L"\x01\x7F"},
        {"\xC2\x80|\xDF\xBF", L"\u0080|\u07FF"},
        {"\xE0\xA0\x80|\xEF\xBF\xBF", L"\u0800|\uFFFF"},
        {"\xF0\x90\x80\x80|\xF4\x8F\xBF\xBF", L"\U00010000|\U0010FFFF"},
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

// The console keeps what it learns for the whole run, as a run needs, so each
// case runs in a child process of its own, which starts as a run does: with
// nothing kept back and nothing lost.
struct ConsoleRun {
    bool taken;          // what FinishStandardOutput() said
    bool heldBack;       // nothing reached write() before the end
    size_t writes;       // calls to write() on standard output
    size_t scriptLeft;   // answers the run did not ask for
    std::string output;  // what write() took
};

ConsoleRun RunConsole(std::deque<WriteAnswer> script, const std::function<void()>& prints,
                      size_t mappings = SIZE_MAX)
{
    int channel[2];
    EXPECT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // A console that retried forever would hang the test instead.
        alarm(10);
        writeScript = std::move(script);
        pagesGranted = mappings;
        prints();
        const bool heldBack = writeCalls == 0;
        const bool taken = FinishStandardOutput();
        const size_t facts[] = {taken, heldBack, writeCalls, writeScript.size()};
        std::string message(reinterpret_cast<const char*>(facts), sizeof facts);
        message += standardOutput;
        for (size_t done = 0; done < message.size();) {
            const ssize_t n =
                syscall(SYS_write, channel[1], message.data() + done, message.size() - done);
            if (n <= 0) {
                _exit(3);
            }
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string message;
    char chunk[65536];
    for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;) {
        message.append(chunk, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    size_t facts[4] = {};
    if (message.size() < sizeof facts) {
        ADD_FAILURE() << "the child said nothing";
        return {};
    }
    memcpy(facts, message.data(), sizeof facts);
    return {facts[0] != 0, facts[1] != 0, facts[2], facts[3], message.substr(sizeof facts)};
}

void PrintReport()
{
    winapi::wprintf(L"filename is %s\n", L"caf\u00E9.txt");
    winapi::wprintf(L"GetFileSize=%u\n", 4247u);
    winapi::wprintf(L"GetCompressedFileSize=%I64u\n", 4096ull);
}

const char kReport[] =
    "filename is caf\xC3\xA9.txt\nGetFileSize=4247\nGetCompressedFileSize=4096\n";

TEST(Console, CarriesOnThroughInterruptedAndShortWrites)
{
    const ConsoleRun run =
        RunConsole({{0, EINTR}, {5, 0}, {0, EINTR}, {1, 0}, {30, 0}}, PrintReport);
    EXPECT_TRUE(run.taken);
    EXPECT_TRUE(run.heldBack) << "written before the end";
    EXPECT_EQ(run.output, kReport);
    EXPECT_EQ(run.scriptLeft, 0u);
}

// Standard output that another program left non-blocking: a full pipe is
// waited for, not taken for a loss.
TEST(Console, AFullNonBlockingOutputIsWaitedFor)
{
    const ConsoleRun run = RunConsole({{0, EAGAIN}, {7, 0}, {0, EAGAIN}, {0, EAGAIN}}, PrintReport);
    EXPECT_TRUE(run.taken);
    EXPECT_EQ(run.output, kReport);
    EXPECT_EQ(run.scriptLeft, 0u);
}

TEST(Console, NothingToWriteIsNoFailure)
{
    const ConsoleRun run = RunConsole({{0, EIO}}, [] {});
    EXPECT_TRUE(run.taken);
    EXPECT_EQ(run.writes, 0u);
}

TEST(Console, AWriteThatFailsOrTakesNothingIsALoss)
{
    const struct {
        const char* name;
        std::deque<WriteAnswer> script;
        const char* output;
    } cases[] = {
        {"ENOSPC", {{4, 0}, {0, ENOSPC}}, "file"},
        {"EBADF", {{4, 0}, {0, EBADF}}, "file"},
        {"EIO", {{4, 0}, {0, EIO}}, "file"},
        // One that takes nothing would take nothing again: a loss, not a hang
        // and not a retry.
        {"takes nothing", {{0, 0}}, ""},
        {"takes nothing after a part", {{9, 0}, {0, 0}}, "filename "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleRun run = RunConsole(c.script, PrintReport);
        EXPECT_FALSE(run.taken);
        EXPECT_EQ(run.output, c.output);
    }
}

// The longest names Linux passes, each an argument of 128 KiB with its NUL:
// a report of them leaves in one write(), in pages that grew to hold it.
const size_t kLongestArgument = size_t{128} << 10;

void PrintLongestReport()
{
    const std::wstring path(kLongestArgument - 1, L'p');
    // As many bytes, two to a character.
    const std::wstring program = std::wstring((kLongestArgument - 1) / 2, L'\u00E9') + L"x";
    winapi::wprintf(L"filename is %s\n", path.c_str());
    winapi::wprintf(L"FILEHandle Error\nusage: %s <<file>>\n\n", program.c_str());
}

TEST(Console, TheLongestReportLeavesInOneWrite)
{
    const ConsoleRun run = RunConsole({}, PrintLongestReport);
    EXPECT_TRUE(run.taken);
    EXPECT_EQ(run.writes, 1u);
    EXPECT_EQ(run.output.size(), 48 + 2 * (kLongestArgument - 1));
}

// Where the memory to hold it is refused, the report goes out whole all the
// same, in pieces. Once a piece is lost, nothing more goes out, so that no
// reader sees the end of a report without what went before it, and the loss
// is not forgotten by the end.
TEST(Console, WithoutMemoryTheReportGoesOutInPieces)
{
    const size_t refused = 0;
    const ConsoleRun whole = RunConsole({}, PrintLongestReport, refused);
    EXPECT_TRUE(whole.taken);
    EXPECT_GT(whole.writes, 1u);
    EXPECT_EQ(whole.output.size(), 48 + 2 * (kLongestArgument - 1));
    const std::string start = "filename is " + std::string(kLongestArgument - 1, 'p') + "\n";
    EXPECT_EQ(whole.output.substr(0, start.size()), start);

    const struct {
        const char* name;
        std::deque<WriteAnswer> script;
        size_t writes;
    } lossy[] = {
        {"the first piece lost", {{0, EIO}}, 1},
        {"the second piece lost", {{SIZE_MAX, 0}, {0, EIO}}, 2},
        {"the second piece cut short, then lost", {{SIZE_MAX, 0}, {100, 0}, {0, ENOSPC}}, 3},
    };
    for (const auto& c : lossy) {
        SCOPED_TRACE(c.name);
        const ConsoleRun run = RunConsole(c.script, PrintLongestReport, refused);
        EXPECT_FALSE(run.taken);
        EXPECT_EQ(run.writes, c.writes) << "written after a lost piece";
        EXPECT_EQ(run.scriptLeft, 0u);
        EXPECT_LT(run.output.size(), whole.output.size());
        EXPECT_EQ(run.output, whole.output.substr(0, run.output.size()));
    }
}

// Starts a process that removes `folder` once this one has ended, however it
// ended: ctest kills a test that outlives its timeout, and every process
// below it, with SIGKILL, and no cleanup of the test's own runs then. The
// process leaves the tree (it is a grandchild whose parent ends at once)
// and the session, ignores the signals a terminal or a kill of the group
// sends, and waits on a pidfd of this process, which a child that a case
// forked and that outlived it cannot hold open as it could a pipe; without
// pidfds (Linux before 5.3), for the end of a pipe whose writing end this
// process holds.
void RemoveOnceThisProcessEnds(const std::string& folder)
{
    const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        perror("layer_test: pipe2");
        abort();
    }
    const pid_t child = fork();
    if (child == 0) {
        // Out of the session and deaf to those signals before this process
        // goes on, which it does once the child has ended.
        setsid();
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
            ::signal(signal, SIG_IGN);
        }
        if (fork() != 0) {
            _exit(0);
        }
        close(ends[1]);
        // ctest reads the test's output until no process holds it.
        const int nothing = open("/dev/null", O_RDWR);
        for (int descriptor = 0; descriptor <= 2; ++descriptor) {
            dup2(nothing, descriptor);
        }
        struct pollfd ended = {self >= 0 ? self : ends[0], POLLIN, 0};
        while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        execl("/bin/rm", "rm", "-rf", "--", folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[0]);
    if (self >= 0) {
        close(self);
    }
    if (child < 0 || waitpid(child, nullptr, 0) != child) {
        perror("layer_test: fork");
        abort();
    }
}

// One folder for the run, under TMPDIR, removed when the run ends.
const std::string& RunFolder()
{
    static const std::string folder = [] {
        const char* temporary = getenv("TMPDIR");
        if (temporary == nullptr || *temporary == '\0') {
            temporary = "/tmp";
        }
        std::string made = std::string(temporary) + "/quindare-files-XXXXXX";
        if (mkdtemp(made.data()) == nullptr) {
            perror("layer_test: mkdtemp");
            abort();
        }
        RemoveOnceThisProcessEnds(made);
        return made;
    }();
    return folder;
}

// The layer's file calls on real files, in a folder of the test's own.
class Files : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string folder = RunFolder() + "/test-XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        work = folder;
    }
    void TearDown() override
    {
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        ASSERT_EQ(system(("rm -rf '" + work + "'").c_str()), 0);
    }

    std::string Make(const std::string& name, const std::string& content)
    {
        const std::string path = work + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        close(fd);
        return path;
    }

    std::string work;
    pid_t writer = -1;  // a child that a case starts, killed at the end
};

// Each call that fails says why in the last error, so that its answer is
// never taken for a size.
TEST_F(Files, AFailedCallLeavesItsErrorBehind)
{
    const std::wstring missing = Decode(work + "/missing");
    const std::wstring folder = Decode(work);
    const struct {
        const char* name;
        std::function<bool()> failed;
        DWORD error;
    } cases[] = {
        {"open, missing",
         [&] {
             return winapi::CreateFileW(missing.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr) == INVALID_HANDLE_VALUE;
         },
         ENOENT},
        {"open, a folder",
         [&] {
             return winapi::CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        nullptr) == INVALID_HANDLE_VALUE;
         },
         EISDIR},
        {"size, a closed descriptor",
         [] {
             DWORD high = 7;
             const HANDLE closed = reinterpret_cast<HANDLE>(static_cast<intptr_t>(999));
             return winapi::GetFileSize(closed, &high) == INVALID_FILE_SIZE && high == 7;
         },
         EBADF},
        {"compressed size, missing",
         [&] {
             DWORD high = 7;
             return winapi::GetCompressedFileSizeW(missing.c_str(), &high) == INVALID_FILE_SIZE &&
                    high == 7;
         },
         ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winapi::SetLastError(NO_ERROR);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(winapi::GetLastError(), c.error);
    }
}

// A path of PATH_MAX - 1 bytes is the longest the system takes; it opens,
// and one byte more is refused as too long.
TEST_F(Files, ThePathLimitIsTheSystems)
{
    Make("file", "four");
    for (const size_t length : {size_t{PATH_MAX} - 1, size_t{PATH_MAX}}) {
        SCOPED_TRACE(length);
        std::string path = work + "/";
        while (path.size() < length - 4) {
            path += "./";
        }
        path.resize(length - 4);
        path.back() = '/';
        path += "file";
        ASSERT_EQ(path.size(), length);
        const std::wstring wide = Decode(path);
        winapi::SetLastError(NO_ERROR);
        const HANDLE file =
            winapi::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD high = 0;
        if (length < PATH_MAX) {
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(winapi::GetFileSize(file, &high), 4u);
            EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high), 4u);
            EXPECT_EQ(winapi::GetLastError(), NO_ERROR);
            EXPECT_TRUE(winapi::CloseHandle(file));
        } else {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(winapi::GetLastError(), static_cast<DWORD>(ENAMETOOLONG));
            winapi::SetLastError(NO_ERROR);
            EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high), INVALID_FILE_SIZE);
            EXPECT_EQ(winapi::GetLastError(), static_cast<DWORD>(ENAMETOOLONG));
        }
    }
}

// While the tool's handle is open, its path answers for the opened file, as
// on Windows, where nobody may rename or delete it meanwhile; once closed,
// the path is looked up anew.
TEST_F(Files, AnOpenPathAnswersForTheOpenedFile)
{
    const std::string path = work + "/report.txt";
    const std::string other = work + "/other.txt";
    const std::wstring wide = Decode(path);
    const struct {
        const char* name;
        std::function<void()> meanwhile;
        DWORD afterClose;  // the size by path once the handle is closed
        DWORD error;
    } cases[] = {
        {"renamed over", [&] { ASSERT_EQ(rename(other.c_str(), path.c_str()), 0); }, 10, NO_ERROR},
        {"deleted", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, INVALID_FILE_SIZE, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make("report.txt", "first");
        Make("other.txt", "the second");
        const HANDLE file =
            winapi::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        c.meanwhile();
        DWORD high = 7;
        winapi::SetLastError(NO_ERROR);
        EXPECT_EQ(winapi::GetFileSize(file, &high), 5u);
        EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high), 5u);
        EXPECT_EQ(high, 0u);
        EXPECT_EQ(winapi::GetLastError(), NO_ERROR);
        EXPECT_TRUE(winapi::CloseHandle(file));
        EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high), c.afterClose);
        EXPECT_EQ(winapi::GetLastError(), c.error);
        unlink(path.c_str());
        unlink(other.c_str());
    }
}

// A file of any kind is described from one look at it: one openat(), with
// O_PATH, which opens nothing, and O_NONBLOCK, so that a kernel older than
// O_PATH, which would open the file for reading instead, waits neither for
// a FIFO's writer nor for a lease's break. No second open reads it.
TEST_F(Files, NothingIsOpenedButTheLook)
{
    const std::string fifo = work + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        const char* name;
        std::string path;
        DWORD size;
    } cases[] = {
        {"regular", Make("regular.txt", "regular"), 7},
        {"FIFO", fifo, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring wide = Decode(c.path);
        openCalls.clear();
        const HANDLE file =
            winapi::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD high = 7;
        EXPECT_EQ(winapi::GetFileSize(file, &high), c.size);
        EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high), c.size);
        EXPECT_TRUE(winapi::CloseHandle(file));
        ASSERT_GE(openCalls.size(), 1u);
        EXPECT_EQ(openCalls[0].path, c.path);
        EXPECT_EQ(openCalls[0].flags & (O_PATH | O_NONBLOCK), O_PATH | O_NONBLOCK);
        // On btrfs, as root, the folder may be opened for the search; the
        // file itself never is.
        for (size_t i = 1; i < openCalls.size(); ++i) {
            EXPECT_NE(openCalls[i].flags & O_DIRECTORY, 0) << openCalls[i].path;
        }
    }
}

// Where in the kernel process `pid` waits.
std::string WaitingIn(pid_t pid)
{
    FILE* wchan = fopen(("/proc/" + std::to_string(pid) + "/wchan").c_str(), "r");
    if (wchan == nullptr) {
        return "";
    }
    char where[64] = {};
    const size_t length = fread(where, 1, sizeof where - 1, wchan);
    fclose(wchan);
    return std::string(where, length);
}

// A path asked for that is not the open one is looked at anew, and a FIFO
// there is not opened: its writer, waiting for a reader, still waits.
TEST_F(Files, AFifoAskedByPathKeepsItsWriterWaiting)
{
    const std::string fifo = work + "/waited";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::wstring open = Decode(Make("open.txt", "four"));
    const HANDLE file = winapi::CreateFileW(open.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        alarm(20);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        _exit(fd >= 0 ? 3 : 4);
    }
    for (int i = 0; i < 2000 && WaitingIn(writer) != "wait_for_partner"; ++i) {
        usleep(5000);
    }
    ASSERT_EQ(WaitingIn(writer), "wait_for_partner");
    DWORD high = 7;
    winapi::SetLastError(NO_ERROR);
    EXPECT_EQ(winapi::GetCompressedFileSizeW(Decode(fifo).c_str(), &high), 0u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(winapi::GetLastError(), NO_ERROR);
    EXPECT_EQ(WaitingIn(writer), "wait_for_partner");
    EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the writer found a reader";
    EXPECT_TRUE(winapi::CloseHandle(file));
}

// The mode bits as the kernel reads them, for the caller that the kernel
// cannot be asked about: only the first class that the caller is in counts.
// Where the file's owner or group may be an unmapped id shown as the
// caller's, the caller reads only if it may whether it is of that class or
// not.
TEST(ModeBits, TheFirstClassTheCallerIsInDecides)
{
    const uid_t owner = 1000;
    const gid_t group = 100;
    const gid_t others[] = {5, group, 7};
    const struct {
        const char* name;
        mode_t mode;
        uid_t user;
        gid_t group;
        size_t groups;  // how many of `others` the caller is also in
        bool ownerSure;
        bool groupSure;
        bool reads;
    } cases[] = {
        {"owner, owner may read", 0400, owner, 1, 0, true, true, true},
        {"owner, only the group and others may", 0044, owner, group, 0, true, true, false},
        {"owner, mode 000", 0000, owner, 1, 0, true, true, false},
        {"group member, group may read", 0040, 2000, group, 0, true, true, true},
        {"group member, only others may", 0004, 2000, group, 0, true, true, false},
        {"in the group as a further group", 0040, 2000, 1, 3, true, true, true},
        {"not among the further groups", 0040, 2000, 1, 1, true, true, false},
        {"other, others may read", 0004, 2000, 1, 1, true, true, true},
        {"other, only owner and group may", 0440, 2000, 1, 1, true, true, false},
        {"maybe the owner, only the owner may", 0400, owner, 1, 0, false, true, false},
        {"maybe the owner, only others may", 0004, owner, 1, 0, false, true, false},
        {"maybe the owner, owner and others may", 0404, owner, 1, 0, false, true, true},
        {"maybe the owner, a member, owner and group may", 0440, owner, group, 0, false, true,
         true},
        {"maybe a member, only the group may", 0040, 2000, 1, 3, true, false, false},
        {"maybe a member, group and others may", 0044, 2000, 1, 3, true, false, true},
        {"maybe either, all may", 0444, owner, group, 0, false, false, true},
        {"maybe either, owner and group may", 0440, owner, group, 0, false, false, false},
        // As nobody in a user namespace that maps only 65534 sees a file of
        // 65534:65534: the owner's bit refuses, whatever the group's say.
        {"maybe either, only the group and others may", 0044, owner, group, 0, false, false, false},
        {"not the owner nor a member, unsure of both", 0004, 2000, 1, 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat status = {};
        status.st_mode = S_IFREG | c.mode;
        status.st_uid = owner;
        status.st_gid = group;
        EXPECT_EQ(ModeLetsRead(status, c.user, c.group, others, c.groups, c.ownerSure, c.groupSure),
                  c.reads);
        status.st_mode = S_IFIFO | c.mode;
        EXPECT_EQ(ModeLetsRead(status, c.user, c.group, others, c.groups, c.ownerSure, c.groupSure),
                  c.reads);
    }
}

// A file of no blocks is sparse, or on a file system that keeps no file on a
// disk, sysfs, procfs or mqueue, where st_size is a nominal figure and the
// file reports it. Only such a file costs a look at its file system, once,
// whether the tool's open handle or a path alone answers.
TEST_F(Files, AFileSystemOfNoDiskReportsTheLength)
{
    const uint32_t sysfs = 0x62656572, procfs = 0x9FA0, mqueue = 0x19800202, ext4 = 0xEF53,
                   tmpfs = 0x01021994;
    const struct {
        const char* name;
        const char* content;
        off_t hole;  // the length it is then truncated to, if any
        uint32_t type;
        DWORD figure;
    } cases[] = {
        {"a sysfs attribute", "", 4096, sysfs, 4096},
        {"a procfs file", "", 4096, procfs, 4096},
        {"a message queue", "", 80, mqueue, 80},
        {"a fully sparse file on ext4", "", 4096, ext4, 0},
        {"a fully sparse file on tmpfs", "", 4096, tmpfs, 0},
        {"a file of data on sysfs", "four", 0, sysfs, 4},
        {"an empty file on sysfs", "", 0, sysfs, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make("file", c.content);
        if (c.hole != 0) {
            ASSERT_EQ(truncate(path.c_str(), c.hole), 0);
        }
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        ASSERT_EQ(status.st_blocks == 0, *c.content == 0);
        fakeVolume = FakeVolume{static_cast<uint64_t>(status.st_ino), c.type, 0};
        const std::wstring wide = Decode(path);
        const HANDLE file =
            winapi::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD high = 7;
        EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high), c.figure);
        EXPECT_EQ(high, 0u);
        EXPECT_TRUE(winapi::CloseHandle(file));
        EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high), c.figure);
        // The btrfs check asks too, where the work folder may be on btrfs,
        // for a caller that holds the privilege the search needs: the same
        // one question, once for each look.
        const bool btrfsChecks = MayBeOnBtrfs(status) && geteuid() == 0;
        EXPECT_EQ(fakeVolume.asked, c.hole != 0 || btrfsChecks ? 2 : 0);
        fakeVolume = FakeVolume{};
        unlink(path.c_str());
    }
}

// Whether a file system can compress a file at all is what statx's
// attribute mask says, and a mask of 0 says nothing, as btrfs's said before
// Linux 4.13: then the file system is asked, and a btrfs one searched
// through the folder, as where statx is missing.
TEST_F(Files, AZeroAttributeMaskLeavesCompressionOpen)
{
    if (geteuid() != 0) {
        if (getenv("CI") != nullptr) {
            FAIL() << "the search needs root, and CI must run this case";
        }
        GTEST_SKIP() << "the search needs root";
    }
    const uint32_t btrfs = 0x9123683E;
    const struct {
        const char* name;
        uint64_t attributesMask;
        bool asked;
    } cases[] = {
        {"a mask of 0", 0, true},
        {"a mask that holds STATX_ATTR_COMPRESSED", 0x203074, true},
        {"a mask without it", 0x203070, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make("file", "four");
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        fakeStatus = FakeStatus{static_cast<uint64_t>(status.st_ino), c.attributesMask};
        fakeVolume = FakeVolume{static_cast<uint64_t>(status.st_ino), btrfs, 0};
        openCalls.clear();
        DWORD high = 7;
        EXPECT_EQ(winapi::GetCompressedFileSizeW(Decode(path).c_str(), &high), 4u);
        EXPECT_EQ(fakeVolume.asked, c.asked ? 1 : 0);
        size_t folders = 0;
        for (const auto& call : openCalls) {
            folders += (call.flags & O_DIRECTORY) != 0;
        }
        EXPECT_EQ(folders, c.asked ? 1u : 0u);
        fakeStatus = FakeStatus{};
        fakeVolume = FakeVolume{};
        unlink(path.c_str());
    }
}

// f2fs tells what compression saved a file only through a descriptor open
// for reading: a file that statx marks compressed, on f2fs, is opened
// through /proc, seen to be the file looked at, and asked, and prints its
// blocks less the saving, in the file's blocks. Any refusal, or a saving
// that does not fit, leaves the blocks rule. Every other file, one marked
// compressed on another file system and one the caller may not read
// included, is never opened.
TEST_F(Files, ACompressedF2fsFileIsAskedItsSaving)
{
    const uint32_t f2fs = 0xF2F52010, ext4 = 0xEF53;
    const uint64_t compressed = 0x4;  // STATX_ATTR_COMPRESSED
    const struct {
        const char* name;
        uint64_t attributes;
        uint32_t type;
        uint64_t saved;
        int error, accessError, openError;
        bool another;          // /proc reopens another file
        uint64_t savedBlocks;  // what the figure subtracts, in the file's blocks
        bool opened;
        // What /proc/locks lists, where it matters: `@` stands for the file's
        // device and inode, `#` for another file's.
        const char* locks;
    } cases[] = {
        {"its saving subtracted", compressed, f2fs, 10, 0, 0, 0, false, 10, true, nullptr},
        {"nothing saved yet", compressed, f2fs, 0, 0, 0, 0, false, 0, true, nullptr},
        {"every block saved", compressed, f2fs, 16, 0, 0, 0, false, 16, true, nullptr},
        {"a saving larger than its blocks", compressed, f2fs, 17, 0, 0, 0, false, 0, true, nullptr},
        {"the request unsupported", compressed, f2fs, 10, EOPNOTSUPP, 0, 0, false, 0, true,
         nullptr},
        {"the request refused", compressed, f2fs, 10, EPERM, 0, 0, false, 0, true, nullptr},
        {"the open refused", compressed, f2fs, 10, 0, 0, EACCES, false, 0, true, nullptr},
        {"another file opened", compressed, f2fs, 10, 0, 0, 0, true, 0, true, nullptr},
        {"the read refused", compressed, f2fs, 10, 0, EACCES, 0, false, 0, false, nullptr},
        {"a write lease held", compressed, f2fs, 10, 0, 0, 0, false, 0, false,
         "1: POSIX  ADVISORY  WRITE 7 # 0 EOF\n2: LEASE  ACTIVE    WRITE 7 @ 0 EOF\n"},
        {"a delegation held", compressed, f2fs, 10, 0, 0, 0, false, 0, false,
         "1: DELEG  ACTIVE    WRITE 7 @ 0 EOF\n"},
        {"a lease breaking", compressed, f2fs, 10, 0, 0, 0, false, 0, false,
         "1: LEASE  BREAKING  UNLCK 7 @ 0 EOF\n2: -> LEASE  BREAKER   READ  8 @ 0 EOF\n"},
        {"a write lease after a long line", compressed, f2fs, 10, 0, 0, 0, false, 0, false,
         "LONG\n1: LEASE  ACTIVE    WRITE 7 @ 0 EOF\n"},
        {"a read lease held", compressed, f2fs, 10, 0, 0, 0, false, 10, true,
         "1: LEASE  ACTIVE    READ  7 @ 0 EOF\n"},
        {"a write lease on another file", compressed, f2fs, 10, 0, 0, 0, false, 10, true,
         "1: LEASE  ACTIVE    WRITE 7 # 0 EOF\n"},
        {"a lock that is no lease", compressed, f2fs, 10, 0, 0, 0, false, 10, true,
         "1: POSIX  ADVISORY  WRITE 7 @ 0 EOF\n2: FLOCK  ADVISORY  WRITE 7 @ 0 EOF\n"},
        {"not compressed", 0, f2fs, 10, 0, 0, 0, false, 0, false, nullptr},
        {"compressed on ext4", compressed, ext4, 10, 0, 0, 0, false, 0, false, nullptr},
    };
    const std::string content(65536, 'x');
    for (const bool held : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", the opened path" : ", by path"));
            // A file the caller may not read is not opened for a handle: it
            // is asked of by path alone.
            if (held && c.accessError != 0) {
                continue;
            }
            // A hole after its data, so that no figure hides behind the length.
            const std::string path = Make("file", content);
            ASSERT_EQ(truncate(path.c_str(), 2 * 65536), 0);
            const std::string other = Make("other", content);
            struct stat status = {}, otherStatus = {};
            ASSERT_EQ(stat(path.c_str(), &status), 0);
            ASSERT_EQ(stat(other.c_str(), &otherStatus), 0);
            ASSERT_EQ(status.st_blocks * 512, 65536);
            ASSERT_EQ(status.st_blksize, 4096);
            const uint64_t inode = static_cast<uint64_t>(status.st_ino);
            fakeStatus = FakeStatus{inode, 0x203074, c.attributes, false};
            fakeVolume = FakeVolume{inode, c.type, 0};
            fakeF2fs = FakeF2fs{};
            fakeF2fs.inode = c.another ? static_cast<uint64_t>(otherStatus.st_ino) : inode;
            fakeF2fs.saved = c.saved;
            fakeF2fs.error = c.error;
            fakeF2fs.accessError = c.accessError;
            fakeF2fs.openError = c.openError;
            fakeF2fs.reopened = c.another ? other : "";
            if (c.locks != nullptr) {
                std::string listed;
                for (const char* at = c.locks; *at != 0; ++at) {
                    const struct stat& named = *at == '@' ? status : otherStatus;
                    char place[64];
                    snprintf(place, sizeof place, "%02x:%02x:%llu", major(named.st_dev),
                             minor(named.st_dev), static_cast<unsigned long long>(named.st_ino));
                    listed += *at == '@' || *at == '#' ? std::string(place) : std::string(1, *at);
                }
                const size_t longLine = listed.find("LONG");
                if (longLine != std::string::npos) {
                    listed.replace(longLine, 4, std::string(3000, 'x'));
                }
                fakeF2fs.locks = Make("locks", listed);
            }
            const std::wstring wide = Decode(path);
            HANDLE file = INVALID_HANDLE_VALUE;
            if (held) {
                file = winapi::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                ASSERT_NE(file, INVALID_HANDLE_VALUE);
            }
            openCalls.clear();
            DWORD high = 7;
            EXPECT_EQ(winapi::GetCompressedFileSizeW(wide.c_str(), &high),
                      65536 - c.savedBlocks * 4096);
            EXPECT_EQ(high, 0u);
            std::vector<int> reopens;
            size_t leasesRead = 0;
            for (const auto& call : openCalls) {
                if (call.path == "/proc/locks") {
                    ++leasesRead;
                } else if ((call.flags & O_PATH) == 0) {
                    EXPECT_EQ(call.path.rfind("/proc/self/fd/", 0), 0u) << call.path;
                    reopens.push_back(call.flags);
                }
            }
            EXPECT_EQ(reopens.size(), c.opened ? 1u : 0u);
            EXPECT_EQ(leasesRead, c.opened || c.locks != nullptr ? 1u : 0u);
            for (const int flags : reopens) {
                EXPECT_EQ(flags, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            }
            EXPECT_EQ(fakeVolume.asked, c.attributes != 0 ? 1 : 0);
            EXPECT_EQ(fakeF2fs.asked, c.opened && c.openError == 0 && !c.another ? 1 : 0);
            if (held) {
                EXPECT_TRUE(winapi::CloseHandle(file));
            }
            fakeStatus = FakeStatus{};
            fakeVolume = FakeVolume{};
            fakeF2fs = FakeF2fs{};
            unlink(path.c_str());
            unlink(other.c_str());
            unlink((work + "/locks").c_str());
        }
    }
}

// sysfs refuses to open for reading a file with no read bit in any class,
// whoever asks, once the permission check has passed; elsewhere, cgroup2
// included, and on sysfs for a file with a read bit in any class, such a
// file is the kernel's to judge, as its own open judges it here.
TEST_F(Files, SysfsRefusesAFileWithNoReadBit)
{
    const uint32_t sysfs = 0x62656572, cgroup2 = 0x63677270, ext4 = 0xEF53;
    for (const mode_t mode : {0200, 0044, 0004}) {
        SCOPED_TRACE(mode);
        const std::string path = Make("file", "four");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const int opened = open(path.c_str(), O_RDONLY);
        const DWORD kernels = opened >= 0 ? NO_ERROR : static_cast<DWORD>(errno);
        if (opened >= 0) {
            close(opened);
        }
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        const struct {
            const char* name;
            uint32_t type;
            DWORD error;
        } cases[] = {
            {"sysfs", sysfs, (mode & 0444) == 0 ? static_cast<DWORD>(EACCES) : kernels},
            {"cgroup2", cgroup2, kernels},
            {"ext4", ext4, kernels},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fakeVolume = FakeVolume{static_cast<uint64_t>(status.st_ino), c.type, 0};
            winapi::SetLastError(NO_ERROR);
            const HANDLE file =
                winapi::CreateFileW(Decode(path).c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_EQ(winapi::GetLastError(), c.error);
            EXPECT_EQ(file == INVALID_HANDLE_VALUE, c.error != NO_ERROR);
            if (file != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(winapi::CloseHandle(file));
            }
            fakeVolume = FakeVolume{};
        }
        unlink(path.c_str());
    }
}

// The overflow id is /proc's to say, as the kernel shows it; where /proc
// cannot say, or says what is no id, 65534, the kernel's default.
TEST_F(Files, TheOverflowIdIsProcs)
{
    const std::string asked = "/proc/sys/kernel/overflowuid";
    std::string shown;
    {
        FILE* real = fopen(asked.c_str(), "r");
        ASSERT_NE(real, nullptr);
        char line[32] = {};
        ASSERT_NE(fgets(line, sizeof line, real), nullptr);
        fclose(real);
        shown = line;
    }
    EXPECT_EQ(OverflowId(asked.c_str()), std::stoul(shown));
    const struct {
        const char* name;
        const char* content;
        bool onProcfs;
        unsigned id;
    } cases[] = {
        {"another value", "4242\n", true, 4242},
        {"the default", "65534\n", true, 65534},
        {"zero", "0\n", true, 0},
        {"the largest id", "4294967295\n", true, 4294967295U},
        {"past every id", "4294967296\n", true, 65534},
        {"not the kernel's procfs", "4242\n", false, 65534},
        {"no line's end", "4242", true, 65534},
        {"no number", "\n", true, 65534},
        {"empty", "", true, 65534},
        {"more after it", "4242\n7\n", true, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make("overflowuid", c.content);
        struct stat status = {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        fakeProcFile = FakeProcFile{asked, path};
        fakeVolume =
            FakeVolume{static_cast<uint64_t>(status.st_ino), c.onProcfs ? kProcMagic : 0xEF53, 0};
        EXPECT_EQ(OverflowId(asked.c_str()), c.id);
        fakeVolume = FakeVolume{};
        fakeProcFile = FakeProcFile{};
        unlink(path.c_str());
    }
    fakeProcFile = FakeProcFile{asked, work + "/absent"};
    EXPECT_EQ(OverflowId(asked.c_str()), 65534u);
    fakeProcFile = FakeProcFile{};
}

// The btrfs reader against a stand-in for the kernel's tree search, on a file
// of 20,480 compressed extents of 128 KiB, each 4 KiB on disk, as 2.5 GiB of
// text takes under zstd.
class BtrfsSearch : public Files {
  protected:
    void SetUp() override
    {
        Files::SetUp();
        descriptor = open(Make("extents", "").c_str(), O_RDONLY);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(fstat(descriptor, &status), 0);
        // The device of a btrfs subvolume is an anonymous one.
        status.st_dev = makedev(0, 42);
        ASSERT_TRUE(MayBeOnBtrfs(status));
        fakeBtrfs = FakeBtrfs{};
        fakeBtrfs.descriptor = descriptor;
        fakeBtrfs.inode = static_cast<uint64_t>(status.st_ino);
        for (uint64_t i = 0; i < kExtents; ++i) {
            fakeBtrfs.items.emplace_back(i << 17,
                                         FakeExtentItem((i + 1) << 20, 4096, 1 << 17, true));
        }
    }
    void TearDown() override
    {
        fakeBtrfs = FakeBtrfs{};
        close(descriptor);
        Files::TearDown();
    }

    size_t Searches(int kind) const
    {
        size_t count = 0;
        for (const auto& search : fakeBtrfs.searches) {
            count += search.first == kind;
        }
        return count;
    }

    static const uint64_t kExtents = 20480;
    int descriptor = -1;
    struct stat status = {};
};

TEST_F(BtrfsSearch, ALargeBufferTakesFewSearches)
{
    unsigned long long stored = 0;
    ASSERT_TRUE(StoredOnBtrfs(descriptor, status, &stored));
    EXPECT_EQ(stored, kExtents * 4096);
    EXPECT_EQ(Searches(1), 0u);
    EXPECT_LE(Searches(2), 40u);
    for (const auto& search : fakeBtrfs.searches) {
        EXPECT_GE(search.second, 65536u);
    }
}

TEST_F(BtrfsSearch, AKernelWithoutTheSecondSearchIsSearchedByPages)
{
    fakeBtrfs.lacksSecondSearch = true;
    unsigned long long stored = 0;
    ASSERT_TRUE(StoredOnBtrfs(descriptor, status, &stored));
    EXPECT_EQ(stored, kExtents * 4096);
    EXPECT_EQ(Searches(2), 1u) << "asked again after ENOTTY";
    // 46 items a page, and one search that finds nothing more.
    EXPECT_EQ(Searches(1), (kExtents + 45) / 46 + 1);
}

TEST_F(BtrfsSearch, ASearchThatCannotGoOnEndsOnTheBlocksRule)
{
    const struct {
        const char* name;
        int error;
        bool ignoresStart;
        size_t searches;
    } cases[] = {
        {"not permitted", EPERM, false, 1},
        {"not passed on, as under qemu-user", ENOSYS, false, 1},
        {"each search starts again at the first item", 0, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeBtrfs.searches.clear();
        fakeBtrfs.searchError = c.error;
        fakeBtrfs.ignoresStart = c.ignoresStart;
        unsigned long long stored = 12345;
        EXPECT_FALSE(StoredOnBtrfs(descriptor, status, &stored));
        EXPECT_EQ(stored, 12345u);
        EXPECT_EQ(fakeBtrfs.searches.size(), c.searches);
    }
}

// Data not yet written back is in st_blocks before it has an extent in the
// tree. While st_blocks holds more than the extents refer to, rounded up to
// a block, the blocks rule answers; at that or below it, the extents do.
TEST_F(BtrfsSearch, DataNotYetWrittenBackLeavesItToTheBlocksRule)
{
    // A file's last block, of which the file refers to 1,000 bytes.
    fakeBtrfs.items.emplace_back(kExtents << 17, FakeExtentItem(1 << 16, 4096, 1000, false));
    status.st_blksize = 4096;
    const long long referenced = (kExtents << 17) + 4096;
    const struct {
        const char* name;
        long long allocated;
        bool searched;
    } cases[] = {
        {"st_blocks a block above", referenced + 4096, false},
        {"st_blocks a sector above", referenced + 512, false},
        {"st_blocks equal", referenced, true},
        {"st_blocks a block below", referenced - 4096, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status.st_blocks = static_cast<blkcnt_t>(c.allocated / 512);
        unsigned long long stored = 12345;
        EXPECT_EQ(StoredOnBtrfs(descriptor, status, &stored), c.searched);
        EXPECT_EQ(stored, c.searched ? kExtents * 4096 + 4096 : 12345u);
    }
}

}  // namespace
