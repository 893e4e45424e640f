// The heartbeat's age across steps of the wall clock, judged in the real loop against a clock of
// the test's own (FakeWorld).
#include "UtilClockStep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopTest.h"
#include "TestSupport.h"
#include "UtilLog.h"
#include "main.h"

namespace {

class ClockStepTest : public LoopTest {};

}

// Steps of the wall clock, forward and back, of seconds, an hour and a year, before and after the
// service's last touch and in the very cycle of a touch: a healthy service that touches its
// heartbeat every 5 s is never restarted, and a hung one is restarted once its heartbeat is really
// 10 s old, in cycle 16 after its last touch in cycle 6, as without a step.
TEST_F(ClockStepTest, ClockStepsNeitherRestartAHealthyServiceNorHideAHungOne)
{
    const long long year = 365LL * 86400 * 1000;
    const struct {
        long long ms;
        const char *logged;
    } steps[] = {
        {0, nullptr},
        {600, nullptr},
        {-600, nullptr},
        {3000, "wall clock stepped forward by 3.000 s"},
        {3600000, "wall clock stepped forward by 3600.000 s"},
        {year + 250, "wall clock stepped forward by 31536000.250 s"},
        {-3000, "wall clock stepped back by 3.000 s"},
        {-3600000, "wall clock stepped back by 3600.000 s"},
        {-year, "wall clock stepped back by 31536000.000 s"},
    };
    for (const auto &step : steps)
        for (const int stepAtPause : {4, 5, 8})
            for (const bool hangs : {false, true}) {
                SCOPED_TRACE(std::to_string(step.ms) + " ms at pause " + std::to_string(stepAtPause)
                    + (hangs ? ", hung after cycle 6" : ", healthy"));
                CleanRoot();
                SetLogEnable(true);
                FakeWorld world;
                world.fakeClock = true;
                world.stepAtPause = stepAtPause;
                world.stepMs = step.ms;
                world.touches = [hangs](int n) { return n % 5 == 1 && (!hangs || n <= 6); };
                world.stopAtStart = 1;
                world.stopAtSleep = 40;
                RunLoop();

                std::vector<std::string> expected;
                if (step.logged)
                    expected.push_back(step.logged);
                if (hangs) {
                    // Too small to count as a step, setting the clock back after the last touch
                    // takes a second off the heartbeat's whole-second age, as it always did.
                    const int late = step.logged == nullptr && step.ms < 0 && stepAtPause > 6 ? 1 : 0;
                    EXPECT_EQ(world.trace, Repeat("PS", 15 + late) + "PKSN");
                    // The count goes on from the run before: only this run's cycles are told apart.
                    expected.insert(expected.end(), {"heartbeat timeout!", kNoCapture, "run service, index = "});
                } else {
                    EXPECT_EQ(world.trace, Repeat("PS", 40));
                }
                std::vector<std::string> messages = LogMessages();
                if (hangs && !messages.empty())
                    messages.back() = messages.back().substr(0, messages.back().find('=') + 2);
                EXPECT_EQ(messages, expected);
            }
}

// Two steps after the service's last touch: both are taken out of its heartbeat's age, so a hung
// service is restarted once its heartbeat is really 10 s old, neither an hour early nor an hour
// late.
TEST_F(ClockStepTest, EveryStepSinceTheLastTouchIsTakenOut)
{
    const long long hour = 3600000;
    const struct {
        long long first, second;
        const char *logged[2];
    } cases[] = {
        {hour, hour, {"wall clock stepped forward by 3600.000 s", "wall clock stepped forward by 3600.000 s"}},
        {-hour, -hour, {"wall clock stepped back by 3600.000 s", "wall clock stepped back by 3600.000 s"}},
        {hour, -hour, {"wall clock stepped forward by 3600.000 s", "wall clock stepped back by 3600.000 s"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " ms, then " + std::to_string(c.second) + " ms");
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        world.fakeClock = true;
        int pauses = 0;
        // After the last touch, in the sixth check: at the eighth pause and the eleventh.
        world.onPause = [&] {
            ++pauses;
            if (pauses == 8)
                world.wallMs += c.first;
            if (pauses == 11)
                world.wallMs += c.second;
        };
        world.touches = [](int n) { return n % 5 == 1 && n <= 6; };
        world.stopAtStart = 1;
        world.stopAtSleep = 40;
        RunLoop();

        EXPECT_EQ(world.trace, Repeat("PS", 15) + "PKSN");
        std::vector<std::string> messages = LogMessages();
        if (!messages.empty())
            messages.back() = messages.back().substr(0, messages.back().find('=') + 2);
        EXPECT_EQ(messages, (std::vector<std::string> {c.logged[0], c.logged[1], "heartbeat timeout!", kNoCapture, "run service, index = "}));
    }
}
