#include "tests/shared/support/IsolatedNetwork.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace IsolatedNetworkTests {

// A body that never ends fails its test once its limit has passed: the child is killed, and the
// test binary goes on instead of waiting for it for ever.
TEST(IsolatedNetwork, ABodyThatHangsFailsWithinItsLimit)
{
    IsolatedNetwork::run([] {});
    if (::testing::Test::IsSkipped())
        return;
    EXPECT_NONFATAL_FAILURE(IsolatedNetwork::run(
                                [] {
                                    for (;;)
                                        pause();
                                },
                                std::chrono::milliseconds(200)),
                            "did not end within 200 ms");
}

} // namespace IsolatedNetworkTests
