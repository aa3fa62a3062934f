#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/relay/StreamRegistrations.hpp"

namespace StreamRegistrationsTests {

namespace {

std::unique_ptr<StreamRegistration> stream(const std::string& mission, const std::string& id)
{
    auto registration = std::make_unique<StreamRegistration>();
    registration->missionId = mission;
    registration->streamId = id;
    return registration;
}

TEST(StreamRegistrations, TokensCountUpWrapPastZeroAndSkipHeldAndJustFreedOnes)
{
    StreamRegistrations table;
    std::string error;
    EXPECT_EQ(table.add(stream("m", "a"), error), 1);
    EXPECT_EQ(table.add(stream("m", "b"), error), 2);
    // The same stream again is refused; the same stream id under another mission is not.
    EXPECT_EQ(table.add(stream("m", "a"), error), 0);
    EXPECT_EQ(error, "stream already registered");
    EXPECT_EQ(table.add(stream("other", "a"), error), 3);

    // After 65535 comes 1, which is held, then 2, also held: 4.
    table.setLastToken(65534);
    EXPECT_EQ(table.add(stream("m", "c"), error), 65535);
    EXPECT_EQ(table.add(stream("m", "d"), error), 4);

    // A token just freed is not handed out next, even where the count would reach it.
    ASSERT_NE(table.remove(5 - 1), nullptr);
    table.setLastToken(3);
    EXPECT_EQ(table.add(stream("m", "e"), error), 5);
    EXPECT_EQ(table.remove(99), nullptr);
    EXPECT_EQ(table.size(), 5u);
}

TEST(StreamRegistrations, AllTokensHeldRefusesTheNext)
{
    StreamRegistrations table;
    std::string error;
    for (int i = 1; i <= 65535; ++i) {
        ASSERT_EQ(table.add(stream("m", std::to_string(i)), error), i);
    }
    EXPECT_EQ(table.add(stream("m", "one more"), error), 0);
    EXPECT_EQ(error, "no free stream token");
    // Freeing one makes room, though not for that same token at once.
    ASSERT_NE(table.remove(100), nullptr);
    EXPECT_EQ(table.add(stream("m", "again"), error), 0);
    ASSERT_NE(table.remove(200), nullptr);
    EXPECT_EQ(table.add(stream("m", "again"), error), 100);
}

TEST(StreamRegistrations, AnswersAndResets)
{
    StreamRegistrations table;
    std::string error;
    const std::uint16_t first = table.add(stream("m", "a"), error);
    const std::uint16_t second = table.add(stream("m", "b"), error);
    EXPECT_EQ(table.takeUnsent().size(), 2u);
    EXPECT_TRUE(table.takeUnsent().empty()); // both outstanding now

    struct Case {
        std::uint16_t clientToken;
        const char* result;
        std::uint16_t serverToken;
        StreamRegistrations::Answer answer;
    };
    using A = StreamRegistrations::Answer;
    const Case cases[] = {
        {77, "OK", 9, A::notFound},
        {first, "NotAllowed", 9, A::notAllowed},
        {first, "", 9, A::refused},
        {first, "ok", 9, A::refused},
        {first, "OK", 0, A::connected},
        {first, "OK", 9, A::connected},
        {second, "OK", 9, A::serverTokenHeld},
        {second, "OK", 10, A::connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.result) + " " + std::to_string(c.clientToken));
        EXPECT_EQ(table.answer(c.clientToken, c.result, c.serverToken), c.answer);
    }
    EXPECT_EQ(table.byServerToken(9)->clientToken, first);
    EXPECT_EQ(table.byServerToken(10)->clientToken, second);

    // A second "OK" with another server token: the old one no longer leads anywhere.
    EXPECT_EQ(table.answer(first, "OK", 11), A::connected);
    EXPECT_EQ(table.byServerToken(9), nullptr);
    EXPECT_EQ(table.byServerToken(11)->clientToken, first);

    // Removing a registration takes its server token out too.
    EXPECT_NE(table.remove(second), nullptr);
    EXPECT_EQ(table.byServerToken(10), nullptr);

    table.reset();
    EXPECT_EQ(table.byServerToken(11), nullptr);
    EXPECT_EQ(table.byClientToken(first)->serverToken, 0);
    ASSERT_EQ(table.takeUnsent().size(), 1u);
}

} // namespace

} // namespace StreamRegistrationsTests
