#include "Build.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <QList>

#include "Elf.h"
#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

const char *g_pszPackageQuery = "dpkg-query";
int g_iPackageQueryMs = kPackageQuerySeconds * 1000;

struct Build {
    QByteArray buildId; // empty: none
    QByteArray version; // empty: not known
    bool read = true; // false: an instance of another user, noted only so as not to look again
};

// The builds of the last instances seen, by PID, and the versions of the last builds, in one
// place: ForgetBuilds starts it anew.
constexpr size_t kBuildsKept = 64;
struct BuildsState {
    std::vector<std::pair<QByteArray, Build>> vecBuilds;
    std::vector<std::pair<QByteArray, QByteArray>> vecVersions;
    Build started;
    bool bStarted = false;
    QByteArray strListed; // the first instance listed since the last start
    bool bVersionWanted = false; // a listed instance's build whose version dpkg was not asked
    timespec unanswered {}; // when dpkg-query last gave no answer (in time, or at all)
    bool bUnanswered = false;
};
static BuildsState s_builds;

extern char **environ;

// What the program wrote on its standard output within g_iPackageQueryMs, if it exited 0; ran
// says whether it ran to its end at all (it could not start where no process can be forked or
// there is no such program, or gave no answer in time: each noted as no answer).
static QByteArray RunQuery(const std::vector<const char *> &argv, bool *ran)
{
    *ran = false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): posix_spawnp's argv is not const
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    QByteArray text;
    if (spawned == 0) {
        pollfd readable {out[0], POLLIN, 0};
        char buffer[4096];
        int ready = 0;
        while (text.size() < 4096 && (ready = poll(&readable, 1, g_iPackageQueryMs)) > 0) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<int>(n));
        }
        const bool late = ready == 0;
        kill(pid, SIGKILL); // one that took too long; one done is a zombie, which this leaves alone
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        *ran = !late && WIFEXITED(status) && WEXITSTATUS(status) != 127;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            text.clear();
    }
    close(out[0]);
    if (!*ran) {
        g_pfnClockGetTime(CLOCK_MONOTONIC, &s_builds.unanswered);
        s_builds.bUnanswered = true;
    }
    return text;
}

// Whether dpkg-query gave no answer within the last kPackageQueryRetrySeconds: a stalled package
// database, or a machine without dpkg, is not asked again at every start and healthy cycle.
static bool Unanswered()
{
    timespec now {};
    g_pfnClockGetTime(CLOCK_MONOTONIC, &now);
    return s_builds.bUnanswered && now.tv_sec - s_builds.unanswered.tv_sec < kPackageQueryRetrySeconds;
}

// The version of the package that owns the service's executable; asked says whether dpkg could
// be asked (a version not known because it could not is asked for again at the next start).
static QByteArray PackageVersion(bool *asked)
{
    *asked = false;
    if (Unanswered())
        return {};
    const QByteArray owner = RunQuery({g_pszPackageQuery, "--search", g_pszServiceExecutable, nullptr}, asked);
    // "package[:arch]: path"; a diversion's line says "diversion by ...".
    const QList<QByteArray> lines = owner.split('\n');
    const auto owned = std::find_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return !line.startsWith("diversion ") && line.endsWith(QByteArray(": ") + g_pszServiceExecutable);
    });
    const QByteArray package = owned == lines.end() ? QByteArray() : owned->left(owned->indexOf(':'));
    if (package.isEmpty() || !std::all_of(package.begin(), package.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }))
        return {};
    return RunQuery({g_pszPackageQuery, "--show", "--showformat=${Version}", package.constData(), nullptr}, asked)
        .trimmed();
}

// The version of a build already asked of dpkg; false where it was not.
static bool KnownVersion(const QByteArray &buildId, QByteArray *version)
{
    const auto known = std::find_if(s_builds.vecVersions.begin(), s_builds.vecVersions.end(),
        [&](const std::pair<QByteArray, QByteArray> &each) { return each.first == buildId; });
    if (known == s_builds.vecVersions.end())
        return false;
    *version = known->second;
    return true;
}

// The build of an executable; its version only where it is the service's file as it is now, and
// asked of dpkg only where ask (known versions otherwise).
static Build BuildOf(const QByteArray &path, bool isServiceFile, bool ask = true)
{
    Build build;
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return build;
    ElfFacts facts;
    if (ReadElf(fd, &facts))
        build.buildId = facts.buildId;
    close(fd);
    if (build.buildId.isEmpty() || !isServiceFile || KnownVersion(build.buildId, &build.version) || !ask)
        return build;
    bool asked = false;
    build.version = PackageVersion(&asked);
    if (!asked)
        return build;
    s_builds.vecVersions.emplace_back(build.buildId, build.version);
    if (s_builds.vecVersions.size() > kBuildsKept)
        s_builds.vecVersions.erase(s_builds.vecVersions.begin());
    return build;
}

void NoteStartedBuild()
{
    s_builds.started = BuildOf(g_pszServiceExecutable, true);
    s_builds.bStarted = true;
    s_builds.strListed.clear();
}

// A path and PIDs: swapped, no instance is read and the build tests fail.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void NoteInstanceBuilds(const char *procDir, const QByteArray &pids)
{
    const QByteArray first = pids.trimmed().split(' ').value(0);
    if (!first.isEmpty())
        s_builds.strListed = first;
    for (const QByteArray &pid : pids.split(' ')) {
        if (pid.isEmpty() || std::any_of(s_builds.vecBuilds.begin(), s_builds.vecBuilds.end(),
                                 [&](const std::pair<QByteArray, Build> &each) { return each.first == pid; }))
            continue;
        const QByteArray processDir = QByteArray(procDir) + "/" + pid;
        ProcessUsers users;
        Build build;
        build.read = ReadProcessUsers(processDir, &users) && IsWatchdogUsers(users);
        if (build.read)
            build = BuildOf(processDir + "/exe", false);
        // The version, where the instance runs the service's file as it is now: known, or asked
        // of dpkg later (AskWantedVersions), never between a check and the restart it asks for.
        if (!build.buildId.isEmpty()) {
            const Build file = BuildOf(g_pszServiceExecutable, true, false);
            if (file.buildId == build.buildId) {
                build.version = file.version;
                s_builds.bVersionWanted = s_builds.bVersionWanted || !KnownVersion(file.buildId, &build.version);
            }
        }
        s_builds.vecBuilds.emplace_back(pid, build);
        if (s_builds.vecBuilds.size() > kBuildsKept)
            s_builds.vecBuilds.erase(s_builds.vecBuilds.begin());
    }
}

static JournalFields Fields(const Build &build)
{
    JournalFields fields = {{"WATCHDOG_SERVICE_BUILD_ID", build.buildId.isEmpty() ? "none" : build.buildId}};
    if (!build.version.isEmpty())
        fields.emplace_back("WATCHDOG_SERVICE_VERSION", build.version);
    return fields;
}

JournalFields BuildFields(const QByteArray &pids)
{
    const QByteArray pid = pids.trimmed().split(' ').value(0);
    const auto known = std::find_if(s_builds.vecBuilds.begin(), s_builds.vecBuilds.end(),
        [&](const std::pair<QByteArray, Build> &each) { return !pid.isEmpty() && each.first == pid && each.second.read; });
    if (known != s_builds.vecBuilds.end())
        return Fields(known->second);
    return s_builds.bStarted ? Fields(s_builds.started) : JournalFields();
}

void AskWantedVersions()
{
    if (!s_builds.bVersionWanted || Unanswered()) // nothing to ask, or not for a while: a healthy cycle reads nothing
        return;
    const Build file = BuildOf(g_pszServiceExecutable, true);
    QByteArray version;
    if (file.buildId.isEmpty() || !KnownVersion(file.buildId, &version))
        return; // no answer: asked again in a later cycle, once the while has passed
    s_builds.bVersionWanted = false;
    for (std::pair<QByteArray, Build> &each : s_builds.vecBuilds)
        if (each.second.buildId == file.buildId && each.second.version.isEmpty())
            each.second.version = version;
}

QByteArray ListedInstance() { return s_builds.strListed; }

JournalFields FileBuildFields() { return Fields(BuildOf(g_pszServiceExecutable, true)); }

void ForgetBuilds() { s_builds = BuildsState(); }
