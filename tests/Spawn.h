// Starting a program the way the watchdog is started for real: standard input from /dev/null,
// standard output and error into one file, this process's environment with some variables added.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The new process's PID, or -1 when it could not be started.
pid_t SpawnLogged(const std::vector<std::string> &args, const std::string &output,
    const std::vector<std::string> &extraEnvironment = {});

// The same as the given user (its group the same number, no supplementary groups), with at most
// tasks processes and threads of that user (RLIMIT_NPROC). Needs root.
pid_t SpawnLoggedAs(uid_t user, int tasks, const std::vector<std::string> &args, const std::string &output);
