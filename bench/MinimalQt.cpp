// A process that creates the watchdog's application object and then only sleeps.
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    puts("ready");
    fflush(stdout);
    for (;;)
        pause();
}
