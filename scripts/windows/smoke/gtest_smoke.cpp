// Checks that the cross-built GoogleTest links statically and runs its
// tests, threads included, under Wine.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(WindowsSmoke, Arithmetic) { EXPECT_EQ(6 * 7, 42); }

TEST(WindowsSmoke, Threads) {
    std::atomic<int> n{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ++n; });
    for (auto& t : pool) t.join();
    EXPECT_EQ(n.load(), 4);
}

TEST(WindowsSmoke, Matchers) { EXPECT_THAT(std::vector<int>({1, 2, 3}), ::testing::ElementsAre(1, 2, 3)); }
