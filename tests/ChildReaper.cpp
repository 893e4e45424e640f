/*
 * Gives orphaned descendants of a test a process that reaps them. A granted prctl publishes this
 * PID in the environment; after a refused one, the parent chain in /proc is searched for a PID
 * published earlier.
 */
#include "ChildReaper.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

static pid_t ParentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself hold blanks or parentheses, so the fields are
    // read from behind the last one.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    char state;
    int parent = 0;
    if (sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

int BecomeChildReaper()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
        setenv("WATCHDOG_TEST_REAPER", std::to_string(getpid()).c_str(), 1);
        return 0;
    }
    const int error = errno;
    const char *named = getenv("WATCHDOG_TEST_REAPER");
    const pid_t reaper = named ? static_cast<pid_t>(atoi(named)) : 0;
    // The reaper may be the first process of a PID namespace of the test's own, numbered 1 there.
    for (pid_t pid = getppid(); reaper > 0 && pid > 0; pid = ParentOf(pid))
        if (pid == reaper)
            return 0;
    return error;
}
