// A package root so long that the presence and start commands cannot fit in the command buffer:
// the configure step refuses such a root, so only this build exercises the refusal in the code.
#include "main.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "UtilLog.h"

namespace {

class LongRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CleanRoot();
        SetLogEnable(true);
    }
    void TearDown() override { SetLogEnable(false); }
};

TEST_F(LongRootTest, PresenceCheckThatDoesNotFitFailsWithoutRunning)
{
    FakeWorld world;
    EXPECT_FALSE(CheckIsRunning());
    EXPECT_TRUE(world.commands.empty());
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"command too long, not run: ps -A | grep %s > %s"});
}

TEST_F(LongRootTest, RestartSkipsTheStartCommandThatDoesNotFit)
{
    FakeWorld world;
    world.stopAtSleep = 2;
    try {
        StartTask();
    } catch (const StopLoop &) {
    }
    EXPECT_EQ(world.trace, "KSS");
    EXPECT_EQ(world.commands, std::vector<std::string>{"killall korvelW618Service"});
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "run service, index = 1");
    EXPECT_EQ(messages[2], "command too long, not run: nohup %s &> /dev/null &");
}

} // namespace
