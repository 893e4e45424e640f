// What each thread of a hung instance was doing: as the kernel shows it in /proc (name, state,
// system call, wait channel, kernel stack), read before anything attaches to the instance, and as
// its own stack shows it where that could be read. Not one address: a report is sent on as it is.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QList>

// One frame of a thread's own stack.
struct StackFrame {
    QByteArray module; // the file's path, as the stack tool names it
    QByteArray buildId;
    QByteArray offset; // within the module: "0x12bc"
    QByteArray function;
};

struct ThreadView {
    QByteArray tid;
    QByteArray name;
    char state = '?';
    QByteArray waitChannel;
    QByteArray syscall; // a name, "syscall 202", "running", or empty when in none or unknown
    QList<QByteArray> kernelStack;
    QList<StackFrame> frames;
};

// One process under the service's name. Only one of the watchdog's own user is looked into; of
// any other, its PID, user and executable are all that is read.
struct InstanceView {
    QByteArray pid;
    QByteArray executable; // the path /proc/<pid>/exe names
    QByteArray user;       // its name, or the number of a user without one
    bool own = false;      // its real and effective user are the watchdog's
    QByteArray framesNote; // why there are no user frames, or the stack tool's complaints
    QList<ThreadView> threads;
};

// Every thread of the process in processDir (a /proc/<pid> directory), in the order of their
// IDs. System calls are named where nativeNumbers says they are numbered as for the architecture
// the watchdog was built for, and given by number otherwise.
QList<ThreadView> ReadThreads(const QByteArray &processDir, bool nativeNumbers);

// The ELF class, byte order and machine of an executable, or empty when it cannot be read.
QByteArray ElfMachine(const QByteArray &path);
