#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include <QFile>

#include "Build.h"
#include "TestSupport.h"
#include "UtilSystem.h"
#include "WatchdogRoot.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> Fields(const JournalFields &fields)
{
    std::map<std::string, std::string> map;
    for (const auto &field : fields)
        map[field.first] = field.second.toStdString();
    return map;
}

// The service's executable a copy of a program of this machine, and dpkg-query a script that says
// a package owns it (where the file "owned" is there) and counts how often it was asked.
class ServiceBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        CleanRoot();
        ForgetBuilds();
        m_dir = std::string(kPackageRoot) + "query";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_service = m_dir + "/korvelW618Service";
        g_pszServiceExecutable = m_service.c_str();
        m_query = m_dir + "/dpkg-query";
        WriteFile(m_query, "#!/bin/sh\necho \"$1\" >>" + m_dir + "/asked\n"
                           "[ -e " + m_dir + "/owned ] || exit 1\n"
                           "case $1 in --search) echo \"korvel-w618-service: $2\" ;; --show) echo 2.4-1 ;; esac\n");
        chmod(m_query.c_str(), 0755);
        WriteFile(m_dir + "/owned", "");
        g_pszPackageQuery = m_query.c_str();
    }
    void TearDown() override
    {
        g_pszPackageQuery = "dpkg-query";
        g_pszServiceExecutable = kServicePath;
        ForgetBuilds();
    }
    void Install(const char *program) const
    {
        fs::copy_file(program, m_service, fs::copy_options::overwrite_existing);
    }
    int Asked() const
    {
        const std::string asked = ReadFile(m_dir + "/asked");
        return static_cast<int>(std::count(asked.begin(), asked.end(), '\n'));
    }

    std::string m_dir, m_query, m_service;
};

} // namespace

// Read at the start, from the executable; the version asked of dpkg once for each new build.
TEST_F(ServiceBuild, EachStartsBuildAndItsPackagesVersionAskedOnceABuild)
{
    EXPECT_TRUE(BuildFields("4242").empty()) << "no start, no instance: nothing to say";
    Install("/bin/true");
    NoteStartedBuild();
    const std::map<std::string, std::string> first = {
        {"WATCHDOG_SERVICE_BUILD_ID", BuildIdOf("/bin/true").toStdString()}, {"WATCHDOG_SERVICE_VERSION", "2.4-1"}};
    ASSERT_FALSE(first.at("WATCHDOG_SERVICE_BUILD_ID").empty());
    EXPECT_EQ(Fields(BuildFields("4242")), first) << "an instance never listed: the last start's";
    EXPECT_EQ(Asked(), 2);
    NoteStartedBuild();
    EXPECT_EQ(Fields(BuildFields({})), first);
    EXPECT_EQ(Asked(), 2) << "the same build asked for again";

    Install("/bin/false");
    fs::remove(m_dir + "/owned");
    NoteStartedBuild();
    EXPECT_EQ(Fields(BuildFields({})),
        (std::map<std::string, std::string> {{"WATCHDOG_SERVICE_BUILD_ID", BuildIdOf("/bin/false").toStdString()}}))
        << "a file no package owns: no version";
    EXPECT_EQ(Asked(), 3);
    NoteStartedBuild();
    EXPECT_EQ(Asked(), 3) << "not owned is an answer too";

    WriteFile(m_service, "#!/bin/sh\nexec sleep 60\n");
    NoteStartedBuild();
    EXPECT_EQ(Fields(BuildFields({})), (std::map<std::string, std::string> {{"WATCHDOG_SERVICE_BUILD_ID", "none"}}));
    EXPECT_EQ(Asked(), 3) << "no build-id, no version asked";
    EXPECT_EQ(Fields(FileBuildFields()), (std::map<std::string, std::string> {{"WATCHDOG_SERVICE_BUILD_ID", "none"}}));
}

// A listed instance of the watchdog's user: the build its /proc/PID/exe holds, with the version
// only where that is the service's file; another user's instance is never read.
TEST_F(ServiceBuild, AListedInstancesOwnBuildAndNeverAnotherUsers)
{
    Install("/bin/true");
    NoteStartedBuild();
    const QByteArray self = QByteArray::number(getpid());
    const std::string proc = std::string(kPackageRoot) + "proc";
    fs::create_directories(proc + "/77");
    WriteFile(proc + "/77/status", "Name:\tkorvelW618Servi\nUid:\t60123\t60123\t60123\t60123\n");
    fs::create_symlink("/bin/sh", proc + "/77/exe");
    fs::create_directory_symlink("/proc/" + self.toStdString(), proc + "/" + self.toStdString());
    NoteInstanceBuilds(proc.c_str(), "77 " + self);
    // Its executable as /proc shows it: under qemu-user, the emulator's.
    const std::string exe = proc + "/" + self.toStdString() + "/exe";
    const QByteArray own = qEnvironmentVariableIsEmpty("WATCHDOG_TEST_EMULATED")
        ? BuildIdOf(QFile::encodeName(QFile::symLinkTarget("/proc/self/exe")).constData())
        : BuildIdOf(exe.c_str());
    ASSERT_FALSE(own.isEmpty());
    EXPECT_EQ(Fields(BuildFields(self)), (std::map<std::string, std::string> {{"WATCHDOG_SERVICE_BUILD_ID", own.toStdString()}}));
    EXPECT_EQ(Fields(BuildFields("77 " + self)).at("WATCHDOG_SERVICE_BUILD_ID"), BuildIdOf("/bin/true").toStdString())
        << "another user's instance: the last start's build, its own never read";

    EXPECT_EQ(ListedInstance(), "77") << "the first listed: the one an hourly restart stops";
    NoteStartedBuild();
    EXPECT_EQ(ListedInstance(), "") << "none listed since the start";

    // The service's file: its version, asked of dpkg in a healthy cycle, not as it is listed (a
    // check that fails next restarts it at once).
    Install(exe.c_str());
    ForgetBuilds();
    const int asked = Asked();
    NoteInstanceBuilds(proc.c_str(), self);
    EXPECT_EQ(Asked(), asked);
    EXPECT_EQ(Fields(BuildFields(self)).count("WATCHDOG_SERVICE_VERSION"), 0u);
    AskWantedVersions();
    EXPECT_EQ(Asked(), asked + 2);
    EXPECT_EQ(Fields(BuildFields(self)).at("WATCHDOG_SERVICE_VERSION"), "2.4-1");
    AskWantedVersions();
    EXPECT_EQ(Asked(), asked + 2) << "asked once";
}

// A dpkg-query that gives no answer (its database locked by an upgrade that hangs), or that cannot
// be run at all (no dpkg on the machine), is not asked again at every start nor in every healthy
// cycle, only once the while has passed.
TEST_F(ServiceBuild, AQueryWithoutAnAnswerIsNotMadeAgainForAWhile)
{
    const struct {
        const char *what;
        const char *then;
    } cases[] = {{"it stalls", "exec sleep 30"}, {"it cannot run", "exit 127"}};
    static long long s_offset = 0;
    g_pfnClockGetTime = [](clockid_t clock, timespec *time) {
        const int r = clock_gettime(clock, time);
        time->tv_sec += s_offset;
        return r;
    };
    g_iPackageQueryMs = 100;
    const QByteArray self = QByteArray::number(getpid());
    const std::string proc = std::string(kPackageRoot) + "proc";
    fs::create_directories(proc);
    fs::create_directory_symlink("/proc/" + self.toStdString(), proc + "/" + self.toStdString());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ForgetBuilds();
        fs::remove(m_dir + "/asked");
        s_offset = 0;
        WriteFile(m_query, "#!/bin/sh\necho \"$1\" >>" + m_dir + "/asked\n" + c.then + "\n");
        Install("/bin/true");
        NoteStartedBuild();
        EXPECT_EQ(Asked(), 1);
        EXPECT_EQ(Fields(BuildFields({})).count("WATCHDOG_SERVICE_VERSION"), 0u);
        for (int i = 0; i < 5; ++i)
            NoteStartedBuild();
        // An instance of the service's file listed, its version wanted, in healthy cycles (the
        // file as /proc shows it: under qemu-user, the emulator).
        Install((proc + "/" + self.toStdString() + "/exe").c_str());
        NoteInstanceBuilds(proc.c_str(), self);
        for (int i = 0; i < 5; ++i)
            AskWantedVersions();
        EXPECT_EQ(Asked(), 1);
        s_offset = kPackageQueryRetrySeconds;
        AskWantedVersions();
        EXPECT_EQ(Asked(), 2) << "asked again after the while";
    }
    g_pfnClockGetTime = clock_gettime;
    g_iPackageQueryMs = kPackageQuerySeconds * 1000;
}
