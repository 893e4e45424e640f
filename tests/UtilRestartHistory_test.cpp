// The restart history (failing, recovered), judged in the real loop against a clock of the test's
// own (FakeWorld).
#include "UtilRestartHistory.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopTest.h"
#include "TestSupport.h"
#include "UtilLog.h"
#include "main.h"

namespace {

class RestartHistoryTest : public LoopTest {};

const char kFlagged[] = "service keeps failing: 5 restarts in the last 10 min, last reason service not found";
const char kRecovered[] = "service recovered: no restart for a failed check in 10 min";

}

// Restarts for failed checks at these seconds of a clock of the test's own (a second a pause), the
// wall clock stepped by stepMs at pause stepAtPause, the loop left at pause stopAtPause: the lines
// it logged about a restart loop.
std::vector<std::string> RestartLoopLines(const std::vector<long long> &failAt, int stopAtPause,
    int stepAtPause = 0, long long stepMs = 0)
{
    CleanRoot();
    SetLogEnable(true);
    FakeWorld world;
    world.fakeClock = true;
    world.stepAtPause = stepAtPause;
    world.stepMs = stepMs;
    const long long start = world.bootMs;
    size_t next = 0;
    world.snapshot = [&](int) {
        if (next < failAt.size() && (world.bootMs - start) / 1000 >= failAt[next]) {
            ++next;
            return std::string();
        }
        return std::string(kListedLine);
    };
    world.stopAtSleep = stopAtPause;
    world.maxSleeps = stopAtPause + 1;
    try {
        StartTask();
    } catch (const StopLoop &) {
    }
    std::vector<std::string> lines;
    for (const std::string &message : LogMessages())
        if (message.rfind("service keeps failing", 0) == 0 || message.rfind("service recovered", 0) == 0)
            lines.push_back(message);
    return lines;
}

// Five restarts for failed checks within ten minutes flag the service once a window, ten minutes
// without one clear it.
TEST_F(RestartHistoryTest, RestartLoopIsFlaggedAndClearedAtTheWindowsEdges)
{
    static_assert(kRestartLoopCount == 5 && kRestartLoopMinutes == 10, "the cases below count with these");
    const std::string flagged = kFlagged;
    const std::string recovered = kRecovered;
    std::vector<long long> everyThreeSeconds;
    for (long long t = 0; t < 700; t += 3)
        everyThreeSeconds.push_back(t);
    const struct {
        const char *name;
        std::vector<long long> failAt;
        int stopAtPause;
        std::vector<std::string> lines;
    } cases[] = {
        {"four", {0, 10, 20, 30}, 100, {}},
        {"five within a minute", {0, 10, 20, 30, 40}, 100, {flagged}},
        {"the fifth a second inside the window", {0, 150, 300, 450, 599}, 700, {flagged}},
        {"the fifth at the window's end", {0, 150, 300, 450, 600}, 700, {}},
        {"a second short of recovery", {0, 10, 20, 30, 40}, 640, {flagged}},
        {"recovered ten minutes after the last", {0, 10, 20, 30, 40}, 641, {flagged, recovered}},
        // Flagged at 12 s, the fifth; again at 612 s, counting the restarts after 12 s.
        {"failing on: flagged again a window later", everyThreeSeconds, 700,
            {flagged, "service keeps failing: 200 restarts in the last 10 min, last reason service not found"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestartLoopLines(c.failAt, c.stopAtPause), c.lines);
    }
}

// The window is counted on the boot clock: a step of the wall clock neither clears a restart loop
// nor keeps it flagged longer.
TEST_F(RestartHistoryTest, WindowIgnoresStepsOfTheWallClock)
{
    const long long hour = 3600000;
    const struct {
        const char *name;
        int stepAtPause;
        long long stepMs;
        int stopAtPause;
        std::vector<std::string> lines;
    } cases[] = {
        {"an hour forward between the fourth and the fifth", 35, hour, 100, {kFlagged}},
        {"an hour back while flagged", 100, -hour, 641, {kFlagged, kRecovered}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestartLoopLines({0, 10, 20, 30, 40}, c.stopAtPause, c.stepAtPause, c.stepMs), c.lines);
    }
}

// Only restarts for failed checks count: four of them and the hourly restart within ten minutes
// are no restart loop. Pauses of a tenth of a second bring the hourly restart within the window.
TEST_F(RestartHistoryTest, HourlyRestartDoesNotCount)
{
    FakeWorld world;
    world.fakeClock = true;
    world.onPause = [&] {
        world.wallMs -= 900;
        world.bootMs -= 900;
    };
    int checks = 0;
    world.snapshot = [&](int) { return ++checks <= 4 ? std::string() : std::string(kListedLine); };
    world.stopAtStart = 5;
    RunLoop();
    const std::vector<std::string> messages = LogMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "run service, index = " + std::to_string(kCycleLimit));
    EXPECT_LT(world.bootMs - 5000, kRestartLoopMinutes * 60 * 1000LL) << "the hourly restart came after the window";
    for (const std::string &message : messages)
        EXPECT_EQ(message.rfind("service keeps failing", 0), std::string::npos) << message;
}
