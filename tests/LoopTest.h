// The fixture of the tests that run the real supervision loop in a fake world (FakeWorld): a clean
// scratch root and the log on for each test, and the loop run until the world stops it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "UtilLog.h"
#include "main.h"

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CleanRoot();
        SetLogEnable(true);
    }
    void TearDown() override { SetLogEnable(false); }

    static void RunLoop()
    {
        try {
            StartTask();
        } catch (const StopLoop &) {
        }
    }
    static std::string Repeat(const std::string &part, int times)
    {
        std::string all;
        while (times-- > 0)
            all += part;
        return all;
    }
};
