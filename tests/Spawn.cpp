/*
 * Starts a program with its standard streams redirected, through posix_spawn with added
 * environment variables or through fork and execve as another user. Both functions build their
 * pointer arrays before the child exists, and return its PID without waiting for it to end.
 */
#include "Spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

pid_t SpawnLogged(const std::vector<std::string> &args, const std::string &output,
    const std::vector<std::string> &extraEnvironment)
{
    // The added variables come first, so glibc's getenv, which takes the first match, finds them
    // ahead of inherited ones of the same name.
    std::vector<std::string> environment(extraEnvironment);
    for (char **variable = environ; *variable; ++variable)
        environment.emplace_back(*variable);
    // Pointers are taken only once the vector of strings is complete, since growing it could move
    // the strings.
    std::vector<char *> envp;
    for (std::string &variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments(args);
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in order, so descriptor 1 is already the file here; sharing one open file
    // gives both streams one offset, and neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t SpawnLoggedAs(uid_t user, int tasks, const std::vector<std::string> &args, const std::string &output)
{
    std::vector<std::string> arguments(args);
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const rlimit limit {static_cast<rlim_t>(tasks), static_cast<rlim_t>(tasks)};
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Only what is safe after a fork of a program with threads, up to the exec.
    const int in = open("/dev/null", O_RDONLY), out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The groups change before the user, because giving up root also gives up the right to change
    // them. A failure here or in execve shows as exit status 127, not as a PID of -1.
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || setgroups(0, nullptr) != 0
        || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0)
        _exit(127);
    execve(argv[0], argv.data(), environ);
    _exit(127);
}
