#include "UtilLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <QDateTime>

#include "TestSupport.h"
#include "WatchdogConfig.h"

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

    static fs::path LogFile(size_t position) { return fs::path(kLogDir) / LogFileNames().at(position); }
    static std::string LastLine(const std::string &path)
    {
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
    SetLogEnable(true);
    const QDateTime after = QDateTime::currentDateTime();
    WriteStringLog(__FILE__, 42, "Fn", "hello %d %s", 7, "world");

    const std::vector<std::string> names = LogFileNames();
    ASSERT_EQ(names.size(), 1u);
    bool stampMatches = false;
    for (QDateTime t = before; t.toSecsSinceEpoch() <= after.toSecsSinceEpoch(); t = t.addSecs(1))
        stampMatches |= names[0] == ("log_wd" + t.toString("_yyyyMMdd_hhmmss_") + "0.log").toStdString();
    EXPECT_TRUE(stampMatches) << names[0];

    std::ifstream in(LogFile(0), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_match(bytes,
        std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \(tests/UtilLog_test\.cpp@42 Fn\) hello 7 world\n)")))
        << bytes;
}

// Size of the current file before one more line, and the file that line must go to.
TEST_F(LogTest, SplitsOnlyWhenTheFileIsPastTheLimit)
{
    const struct {
        long long size;
        size_t expectedFiles;
    } cases[] = {{kLogSplitBytes - 1, 1}, {kLogSplitBytes, 1}, {kLogSplitBytes + 1, 2}};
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
    WriteFile(stem + "1.log", std::string(kLogSplitBytes * 2, 'x') + "\n");
    WriteStringLog("f", 1, "g", "into one");
    WriteStringLog("f", 1, "g", "into two");
    EXPECT_EQ(LogFileNames().size(), 3u);
    EXPECT_EQ(LastLine(stem + "1.log"), "into one");
    EXPECT_EQ(LastLine(stem + "2.log"), "into two");
}

TEST_F(LogTest, MessageKeepsAtMost1023Bytes)
{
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
    CleanRoot();
    WriteStringLog("f", 1, "g", "lost");
    EXPECT_FALSE(fs::exists(kLogDir));
}

TEST_F(LogTest, DeletedCurrentFileIsCreatedAgain)
{
    WriteStringLog("f", 1, "g", "first");
    const fs::path file = LogFile(0);
    fs::remove(file);
    WriteStringLog("f", 1, "g", "second");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"second"});
}

TEST_F(LogTest, DeletedDirectoryDropsLinesWithoutFailing)
{
    WriteStringLog("f", 1, "g", "first");
    fs::remove_all(kLogDir);
    WriteStringLog("f", 1, "g", "lost");
    EXPECT_FALSE(fs::exists(kLogDir));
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
    EXPECT_EQ(fs::file_size(kLogDir), std::string("not a directory").size());
}

TEST_F(LogTest, FullDiskDropsLineWithoutFailing)
{
    WriteStringLog("f", 1, "g", "first");
    const fs::path file = LogFile(0);
    fs::remove(file);
    fs::create_symlink("/dev/full", file);
    WriteStringLog("f", 1, "g", "lost on a full disk");
    fs::remove(file);
    WriteStringLog("f", 1, "g", "after");
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"after"});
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
    const std::regex line(R"(\[[-0-9: .]{23}\] \(f@\d g\) thread \d line \d+ x{200})");
    for (const std::string &l : lines)
        ASSERT_TRUE(std::regex_match(l, line)) << l;
}

} // namespace
