#include "UtilSystem.h"

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QDateTime>

#include "TestSupport.h"
#include "WatchdogRoot.h"

namespace {

// Qt's own formatting of the same instant is the reference for every pattern the watchdog uses.
TEST(FormatLocalTime, AgreesWithQtForEveryPatternInUse)
{
    const long long instants[] = {
        0,                  // the epoch
        1706688309042,      // 2024-01-31 08:05:09.042 UTC
        1709251199999,      // last millisecond of February 2024 UTC
        1735689599000,      // New Year's Eve 2024, 23:59:59.000 UTC
        1798761600500,      // 2027
        4102444800123,      // 2100
    };
    for (const char *pattern : {kSnapshotTimePattern, kLogNameTimePattern, kLogLineTimePattern})
        for (long long msecs : instants) {
            SCOPED_TRACE(std::string(pattern) + " at " + std::to_string(msecs));
            EXPECT_EQ(FormatLocalTime(pattern, InstantOf(msecs)),
                QDateTime::fromMSecsSinceEpoch(msecs).toString(pattern));
        }
}

// The suite otherwise runs in UTC, where a formatter that ignores the time zone passes unseen.
// Expected texts from date(1); the Berlin cases need tzdata and cross both daylight-saving changes.
TEST(FormatLocalTime, ShowsTheLocalTimeOfTheZone)
{
    const struct {
        const char *zone;
        long long msecs;
        const char *expected; // in kLogLineTimePattern
    } cases[] = {
        {"XST-5:30", 1706688309042, "[2024-01-31 13:35:09.042] ("},
        {"XST-5:30", -1000, "[1970-01-01 05:29:59.000] ("},
        {"XST-5:30", -1000000000000, "[1938-04-25 03:43:20.000] ("},
        {"XST-5:30", 4102444800123, "[2100-01-01 05:30:00.123] ("},
        {"XST+5", 0, "[1969-12-31 19:00:00.000] ("},
        {"Europe/Berlin", 1706688309042, "[2024-01-31 09:05:09.042] ("},
        {"Europe/Berlin", 1711846799999, "[2024-03-31 01:59:59.999] ("},
        {"Europe/Berlin", 1711846800000, "[2024-03-31 03:00:00.000] ("},
        {"Europe/Berlin", 1729990799000, "[2024-10-27 02:59:59.000] ("},
        {"Europe/Berlin", 1729990800000, "[2024-10-27 02:00:00.000] ("},
        {"Europe/Berlin", 2224929600000, "[2040-07-03 14:00:00.000] ("},
        {"America/New_York", -1000000000000, "[1938-04-24 18:13:20.000] ("},
    };
    ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) << "tzdata is not installed";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.msecs));
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(FormatLocalTime(kLogLineTimePattern, InstantOf(c.msecs)).toStdString(), c.expected);
    }
}

// Paths below a scratch directory; "file" is a plain file there before each case.
TEST(MakePath, CreatesMissingDirectoriesDownToTheFirstObstacle)
{
    namespace fs = std::filesystem;
    const fs::path base = fs::path(kPackageRoot) / "makepath";
    const struct {
        const char *path;
        const char *mustBeDirectory; // or nullptr
        const char *mustNotExist;    // or nullptr
    } cases[] = {
        {"a/b/c/", "a/b/c", nullptr},
        {"a/b/c", "a/b/c", nullptr},
        {"a//b", "a/b", nullptr},
        {"", "", nullptr},
        {"file/b/c", nullptr, "file/b"},
    };
    const mode_t oldMask = umask(027);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove_all(base);
        fs::create_directories(base);
        std::ofstream(base / "file") << "in the way";
        MakePath((base.string() + "/" + c.path).c_str());
        if (c.mustBeDirectory) {
            EXPECT_TRUE(fs::is_directory(base / c.mustBeDirectory));
            struct stat status;
            ASSERT_EQ(stat((base / c.mustBeDirectory).c_str(), &status), 0);
            if (*c.mustBeDirectory) {
                EXPECT_EQ(status.st_mode & 07777, 0750u);
            }
        }
        if (c.mustNotExist) {
            EXPECT_FALSE(fs::exists(base / c.mustNotExist));
        }
        EXPECT_TRUE(fs::is_regular_file(base / "file"));
    }
    umask(oldMask);
    fs::remove_all(base);
}

// A scratch directory holding each kind of path the two functions are asked about.
class ScratchFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base / "dir");
        std::ofstream(base / "snapshot", std::ios::binary) << snapshot;
        std::ofstream(base / "empty").close();
        std::filesystem::create_directory_symlink(base / "dir", base / "link");
        std::filesystem::create_symlink(base / "missing", base / "dangling");
    }
    void TearDown() override { std::filesystem::remove_all(base); }
    std::string PathOf(const char *name) const { return (base / name).string(); }

    const std::filesystem::path base = std::filesystem::path(kPackageRoot) / "scratchfiles";
    // Zero bytes, carriage returns and a line longer than one read.
    const std::string snapshot = std::string("  12 ?        00:00:01 korvelW618Servi\r\n") + std::string(10000, 'x')
        + '\0' + "after the zero\n";
};

// The snapshot is taken byte for byte, however long; what cannot be read answers its error and
// no bytes.
TEST_F(ScratchFiles, ReadFileBytesTakesEveryByteOrSaysWhyNot)
{
    const struct {
        const char *name;
        int error;
        std::string bytes;
    } cases[] = {
        {"snapshot", 0, snapshot},
        {"empty", 0, ""},
        {"missing", ENOENT, ""},
        {"dir", EISDIR, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = "left from before";
        EXPECT_EQ(ReadFileBytes(PathOf(c.name).c_str(), &bytes), c.error);
        EXPECT_EQ(bytes.toStdString(), c.bytes);
    }
}

TEST_F(ScratchFiles, IsDirectoryForADirectoryOrALinkToOne)
{
    const struct {
        const char *name;
        bool directory;
    } cases[] = {{"dir", true}, {"link", true}, {"snapshot", false}, {"missing", false}, {"dangling", false}};
    for (const auto &c : cases)
        EXPECT_EQ(IsDirectory(PathOf(c.name).c_str()), c.directory) << c.name;
}

} // namespace
