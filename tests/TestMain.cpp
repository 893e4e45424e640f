// The watchdog's code runs under a QCoreApplication, which sets the locale from the environment.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
