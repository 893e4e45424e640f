#include "UtilLog.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <QDateTime>

#include "TestSupport.h"
#include "WatchdogRoot.h"

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CleanRoot();
        SetLogEnable(true);
    }
    void TearDown() override { SetLogEnable(false); }

    // The tests count on LogFileNames giving names in ascending order. A position with no file
    // makes at() throw, which fails the test.
    static fs::path LogFile(size_t position) { return fs::path(kLogDir) / LogFileNames().at(position); }
    static std::string LastLine(const std::string &path)
    {
        // Takes the text after the first ") " of the last line, so "[...] (f@1 g) d" gives "d".
        // The zero bytes that resize_file adds have no newline, so they end up in front of the
        // next line's stamp and are cut off with it. The file and function names passed in must
        // not contain ") " themselves.
        std::ifstream in(path, std::ios::binary);
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        return last.substr(last.find(") ") + 2);
    }
};

TEST_F(LogTest, LineAndFileNameFormat)
{
    const QDateTime before = QDateTime::currentDateTime();
    // Begins a series between two clock readings, so the stamp in the file name must lie within
    // them.
    SetLogEnable(true);
    const QDateTime after = QDateTime::currentDateTime();
    WriteStringLog(__FILE__, 42, "Fn", "hello %d %s", 7, "world");

    const std::vector<std::string> names = LogFileNames();
    ASSERT_EQ(names.size(), 1u);
    bool stampMatches = false;
    // Compares whole seconds because t keeps the milliseconds of before: from 10.900 to 11.100,
    // the second step is 11.900, which a plain comparison would leave out although second 11 is a
    // valid stamp.
    for (QDateTime t = before; t.toSecsSinceEpoch() <= after.toSecsSinceEpoch(); t = t.addSecs(1))
        stampMatches |= names[0] == ("log_wd" + t.toString("_yyyyMMdd_hhmmss_") + "0.log").toStdString();
    EXPECT_TRUE(stampMatches) << names[0];

    std::ifstream in(LogFile(0), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The whole file
    // is read because regex_match must cover every byte, so a second line or a missing newline
    // fails.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_match(bytes,
        std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \(tests/UtilLog_test\.cpp@42 Fn\) hello 7 world\n)")))
        << bytes;
}

TEST_F(LogTest, FileNamesAndStampsShowLocalTime)
{
    // In a POSIX zone string the sign is reversed: -5:30 means ahead of UTC, hence the positive
    // 19800 seconds in east.
    ScopedTimeZone zone("XST-5:30");
    const time_t before = RealtimeSeconds();
    SetLogEnable(true);
    WriteStringLog("f", 1, "g", "east");
    const time_t after = RealtimeSeconds();

    const std::vector<std::string> names = LogFileNames();
    ASSERT_EQ(names.size(), 1u);
    const long east = 5 * 3600 + 30 * 60;
    const std::vector<std::string> stems = ZoneStamps(before, after, east, "log_wd_%Y%m%d_%H%M%S_0.log");
    EXPECT_NE(std::find(stems.begin(), stems.end(), names[0]), stems.end()) << names[0];
    const std::string line = LogLines().at(0);
    const std::vector<std::string> stamps = ZoneStamps(before, after, east, "[%Y-%m-%d %H:%M:%S.");
    // The bracket, ten characters of date, a space, eight of time and the dot make 21; the
    // milliseconds after them cannot be predicted.
    EXPECT_NE(std::find(stamps.begin(), stamps.end(), line.substr(0, 21)), stamps.end()) << line;
}

// Switching on again starts a new series at number 0, even where the old series moved on and the
// new one shares its stamp: its first line then lands in file 1, not in the old series' current file.
TEST_F(LogTest, SwitchingOnAgainStartsANewSeriesAtZero)
{
    for (const bool sameSecond : {true, false}) {
        SCOPED_TRACE(sameSecond ? "same second" : "next second");
        std::string oldSeries;
        std::vector<std::string> names;
        // A same-second case whose second ticked over before it was done (a loaded machine) proves
        // nothing, and is tried again.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 10) << "the second ticked over during the case every time";
            CleanRoot();
            // Early in a second, so that the same-second case stays within it.
            while (QDateTime::currentMSecsSinceEpoch() % 1000 > 300)
                usleep(10000);
            const time_t began = RealtimeSeconds();
            SetLogEnable(true);
            WriteStringLog("f", 1, "g", "a");
            // Growing the file past the limit makes the next line move on, so a, b and c land in
            // files 0, 1 and 2.
            fs::resize_file(LogFile(0), kLogSplitBytes + 1);
            WriteStringLog("f", 1, "g", "b");
            fs::resize_file(LogFile(1), kLogSplitBytes + 1);
            WriteStringLog("f", 1, "g", "c");
            ASSERT_EQ(LogFileNames().size(), 3u);
            oldSeries = LogFileNames().at(0);
            if (!sameSecond)
                usleep(1100000);
            SetLogEnable(true);
            WriteStringLog("f", 1, "g", "d");
            names = LogFileNames();
            if (!sameSecond || RealtimeSeconds() == began)
                break;
        }
        if (sameSecond) {
            // The new series reuses the names of the old one: d finds file 0 full and moves to
            // file 1, which takes it although it is full too, so no fourth file appears.
            ASSERT_EQ(names.size(), 3u);
            EXPECT_EQ(LastLine((fs::path(kLogDir) / names.at(1)).string()), "d");
            EXPECT_EQ(LastLine((fs::path(kLogDir) / names.at(2)).string()), "c");
        } else {
            ASSERT_EQ(names.size(), 4u);
            EXPECT_EQ(names.at(0), oldSeries);
            // "log_wd_", eight digits, "_", six digits and "_" make 23 characters, so the number
            // starts at position 23.
            EXPECT_NE(names.at(3).substr(0, 23), oldSeries.substr(0, 23));
            EXPECT_EQ(names.at(3).substr(23), "0.log");
            EXPECT_EQ(LastLine((fs::path(kLogDir) / names.at(3)).string()), "d");
        }
    }
}

// Size of the current file before one more line, and the file that line must go to.
TEST_F(LogTest, SplitsOnlyWhenTheFileIsPastTheLimit)
{
    const struct {
        long long size;
        size_t expectedFiles;
    } cases[] = {{kLogSplitBytes - 1, 1}, {kLogSplitBytes, 1}, {kLogSplitBytes + 1, 2}};
    // The limit is inclusive: a file of exactly kLogSplitBytes still takes the line, and one byte
    // more sends it to file 1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        CleanRoot();
        SetLogEnable(true);
        WriteStringLog("f", 1, "g", "first");
        fs::resize_file(LogFile(0), c.size);
        WriteStringLog("f", 1, "g", "second");
        const std::vector<std::string> names = LogFileNames();
        ASSERT_EQ(names.size(), c.expectedFiles);
        EXPECT_EQ(names.back().substr(names.back().size() - 6), c.expectedFiles == 1 ? "_0.log" : "_1.log");
        EXPECT_EQ(LogMessages().back(), "second");
    }
}

TEST_F(LogTest, MovesAtMostOneFileOnPerLine)
{
    WriteStringLog("f", 1, "g", "first");
    const std::string first = LogFile(0).string();
    const std::string stem = first.substr(0, first.size() - std::string("0.log").size());
    fs::resize_file(stem + "0.log", kLogSplitBytes + 1);
    // Already over the limit before the series reaches it. The closing newline lets the next line
    // stand alone for LastLine.
    WriteFile(stem + "1.log", std::string(kLogSplitBytes * 2, 'x') + "\n");
    WriteStringLog("f", 1, "g", "into one");
    WriteStringLog("f", 1, "g", "into two");
    EXPECT_EQ(LogFileNames().size(), 3u);
    EXPECT_EQ(LastLine(stem + "1.log"), "into one");
    EXPECT_EQ(LastLine(stem + "2.log"), "into two");
}

TEST_F(LogTest, MessageKeepsAtMost1023Bytes)
{
    // 1023 bytes pass whole, 1024 lose one and 5000 are cut to 1023.
    for (size_t length : {size_t(1023), size_t(1024), size_t(5000)}) {
        SCOPED_TRACE(length);
        const std::string message(length, 'm');
        WriteStringLog("f", 1, "g", "%s", message.c_str());
        EXPECT_EQ(LogMessages().back(), std::string(std::min<size_t>(length, 1023), 'm'));
    }
}

TEST_F(LogTest, OffWritesNothingAndCreatesNothing)
{
    SetLogEnable(false);
    // Emptied after switching off, so a directory found at the end could only come from the write.
    CleanRoot();
    WriteStringLog("f", 1, "g", "lost");
    EXPECT_FALSE(fs::exists(kLogDir));
}

// Created as any file is, 0666 less the file-creation mask: readable by others under 022, where
// the logs are meant to be read without root.
TEST_F(LogTest, FilesAreCreatedWithTheModeLessTheMask)
{
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
        SCOPED_TRACE(mask);
        CleanRoot();
        const mode_t oldMask = umask(mask);
        SetLogEnable(true);
        WriteStringLog("f", 1, "g", "first");
        // The mask belongs to the whole process, so it is put back before an assertion can leave
        // the test early.
        umask(oldMask);
        struct stat status;
        ASSERT_EQ(stat(LogFile(0).c_str(), &status), 0);
        // Masks 022, 027 and 0 give 0644, 0640 and 0666; 07777 drops the file type bits.
        EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
    }
}

TEST_F(LogTest, DeletedCurrentFileIsCreatedAgain)
{
    WriteStringLog("f", 1, "g", "first");
    const fs::path file = LogFile(0);
    fs::remove(file);
    WriteStringLog("f", 1, "g", "second");
    // The same path must return: losing the file neither renames the series nor advances its
    // number.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"second"});
}

TEST_F(LogTest, DeletedDirectoryDropsLinesWithoutFailing)
{
    WriteStringLog("f", 1, "g", "first");
    fs::remove_all(kLogDir);
    WriteStringLog("f", 1, "g", "lost");
    EXPECT_FALSE(fs::exists(kLogDir));
    // A write alone does not bring the directory back; switching on does.
    SetLogEnable(true);
    WriteStringLog("f", 1, "g", "back");
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"back"});
}

TEST_F(LogTest, PlainFileInPlaceOfDirectoryDropsLinesWithoutFailing)
{
    CleanRoot();
    WriteFile(kLogDir, "not a directory");
    SetLogEnable(true);
    WriteStringLog("f", 1, "g", "lost");
    EXPECT_TRUE(fs::is_regular_file(kLogDir));
    // An unchanged size shows that the line was not appended to the file standing in the
    // directory's place.
    EXPECT_EQ(fs::file_size(kLogDir), std::string("not a directory").size());
}

TEST_F(LogTest, FullDiskDropsLineWithoutFailing)
{
    WriteStringLog("f", 1, "g", "first");
    const fs::path file = LogFile(0);
    fs::remove(file);
    // Opening /dev/full succeeds and writing to it fails with "no space left", so this reaches the
    // failed write rather than a failed open. Removing the link later leaves the device alone.
    fs::create_symlink("/dev/full", file);
    WriteStringLog("f", 1, "g", "lost on a full disk");
    fs::remove(file);
    WriteStringLog("f", 1, "g", "after");
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"after"});
}

// A disk that fills up in the middle of a line takes part of it (the file size limit makes that
// happen here): the torn part goes, and the line after, once there is room, is whole.
TEST_F(LogTest, LineCutShortByAFullDiskLeavesNoTornLine)
{
    WriteStringLog("f", 1, "g", "first");
    const fs::path file = LogFile(0);
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit room = old;
    room.rlim_cur = fs::file_size(file) + 10;
    const sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &room), 0);
    WriteStringLog("f", 1, "g", "cut short by a full disk");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    WriteStringLog("f", 1, "g", "after");
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \(f@1 g\) (first|after))")))
            << line;
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                WriteStringLog("f", t, "g", "thread %d line %d %s", t, i, std::string(200, 'x').c_str());
        });
    for (std::thread &thread : threads)
        thread.join();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    // The stamp between the brackets is 23 characters long. A single \d for the thread limits
    // kThreads to ten.
    const std::regex line(R"(\[[-0-9: .]{23}\] \(f@\d g\) thread \d line \d+ x{200})");
    for (const std::string &l : lines)
        ASSERT_TRUE(std::regex_match(l, line)) << l;
}

// Threads race to move the series on: without the lock, two of them see the same full file and the
// number skips, or both append to a file already moved on from.
TEST_F(LogTest, ThreadsMoveTheSeriesOnOnceAtEachLimit)
{
    constexpr int kThreads = 4, kLines = 1500;
    // 6000 lines of more than 900 bytes give over 5.4 million bytes, which must be enough to fill
    // four files and begin a fifth.
    const std::string filler(900, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kLines; ++i)
                WriteStringLog("f", t, "g", "%d %s", i, filler.c_str());
        });
    for (std::thread &thread : threads)
        thread.join();

    const std::vector<std::string> names = LogFileNames();
    ASSERT_GE(names.size(), 5u);
    const std::string stem = names[0].substr(0, names[0].size() - std::string("0.log").size());
    size_t lines = 0;
    for (size_t n = 0; n < names.size(); ++n) {
        SCOPED_TRACE(n);
        // Built from the number rather than taken from names, so that a gap in the numbering
        // shows.
        const fs::path path = fs::path(kLogDir) / (stem + std::to_string(n) + ".log");
        ASSERT_TRUE(fs::exists(path)) << "numbers are not consecutive";
        const std::string bytes = ReadFile(path.string());
        lines += std::count(bytes.begin(), bytes.end(), '\n');
        // Length of the last line with its newline; the search starts before that newline. For
        // "ab\ncd\n" it finds position 2, and 6 - 2 - 1 = 3. With a single line, npos wraps round
        // to give the whole size.
        const size_t lastLine = bytes.size() - bytes.rfind('\n', bytes.size() - 2) - 1;
        if (n + 1 < names.size()) {
            // Past the limit by its last line at most: the file took no line once it was full.
            EXPECT_GT(bytes.size(), size_t(kLogSplitBytes));
            EXPECT_LE(bytes.size() - lastLine, size_t(kLogSplitBytes));
        }
    }
    // Summed over the files, so a line lost or written twice during a move shows here.
    EXPECT_EQ(lines, size_t(kThreads * kLines));
}

} // namespace
