// Tests of the drill-activity fetch against a small HTTP server on a loopback port.
#include "services/drill_fetch.h"
#include "services/drill_fetch_test_support.h"
#include "tests/support/test_http_server.h"

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

static const std::string ReadTarget = "/data_store.txt";
static const std::string ResetTarget = "/php_store.php?data=0";

TEST(FetchDrillActivity, ReadsTheNumberAndResetsOnlyAboveZero) {
    struct Case {
        const char* name;
        std::string body;
        std::int32_t expected;
        bool reset;
    };
    const Case cases[] = {
        {"seven", "7", 7, true},
        {"seven with spaces and a line end", " 7\n", 7, true},
        {"seven with text after it", "7 Pick up", 7, true},
        {"zero", "0", 0, false},
        {"empty", "", 0, false},
        {"not a number", "idle", 0, false},
        {"unknown activity", "42", 42, true},
        {"negative", "-3", -3, false},
        {"plus sign", "+5", 5, true},
        {"beyond 32 bits", "99999999999", 2147483647, true},
        {"zero byte ends the text",
         std::string("\0"
                     "9",
                     2),
         0, false},
        {"long body is cut", "12" + std::string(5000, ' '), 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server({{ReadTarget, c.body}, {ResetTarget, "stored"}});
        EXPECT_EQ(FetchDrillActivity(server.Host()), c.expected);
        std::vector<std::string> expected = {ReadTarget};
        if (c.reset) {
            expected.push_back(ResetTarget);
        }
        EXPECT_EQ(server.Targets(), expected);
    }
}

TEST(FetchDrillActivity, AnErrorPageIsReadLikeAnyBody) {
    // The server has no data_store.txt: its 404 page does not start with a number.
    TestHttpServer server({});
    EXPECT_EQ(FetchDrillActivity(server.Host()), 0);
    EXPECT_EQ(server.Targets(), std::vector<std::string>{ReadTarget});
}

TEST(FetchDrillActivity, HostsThatWouldChangeThePathsAreNotFetched) {
    TestHttpServer server({{ReadTarget, "7"}, {ResetTarget, ""}});
    const std::string hosts[] = {
        "",
        server.Host() + "/other",
        server.Host() + "?x=",
        server.Host() + "#x",
        "user@" + server.Host(),
        server.Host() + " x",
        server.Host() + "\\x",
    };
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(FetchDrillActivity(host), 0);
    }
    EXPECT_TRUE(server.Targets().empty());
}

TEST(FetchDrillActivity, NoServerGivesZero) {
    // A port that was just free: nothing listens there any more.
    int port = 0;
    {
        TestHttpServer server({});
        port = server.Port();
    }
    EXPECT_EQ(FetchDrillActivity("127.0.0.1:" + std::to_string(port)), 0);
}

TEST(FetchDrillActivity, ASilentServerIsGivenUpWithinTheTotalLimit) {
    TestHttpServer server({{ReadTarget, "7"}}, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchDrillActivity(server.Host()), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(DrillTotalTimeoutMs + 2000));
    EXPECT_EQ(server.Targets(), std::vector<std::string>{ReadTarget});
}

TEST(DrillWorker, AnActivityReachesTheNextTake) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::int32_t> expected; // what the take after the fetch gives
        bool reset;
    };
    const Case cases[] = {
        {"seven", "7", 7, true},
        {"seven with spaces and a line end", " 7\n", 7, true},
        {"unknown activity", "42", 42, true},
        {"zero", "0", std::nullopt, false},
        {"empty", "", std::nullopt, false},
        {"negative", "-3", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server({{ReadTarget, c.body}, {ResetTarget, "stored"}});
        DrillWorker worker;
        StartDrillWorker(worker);
        // The first take finds nothing yet: it only asks for the fetch.
        EXPECT_EQ(TakeDrillActivity(worker, server.Host()), std::nullopt);
        ASSERT_TRUE(WaitForDrillFetches(worker, 1));
        EXPECT_EQ(TakeDrillActivity(worker, server.Host()), c.expected);
        ASSERT_TRUE(WaitForDrillFetches(worker, 2));
        StopDrillWorker(worker);
        std::vector<std::string> expected = {ReadTarget};
        if (c.reset) {
            expected.push_back(ResetTarget);
        }
        expected.push_back(ReadTarget);
        if (c.reset) {
            expected.push_back(ResetTarget);
        }
        EXPECT_EQ(server.Targets(), expected);
    }
}

TEST(DrillWorker, AFetchedActivityIsKeptUntilTaken) {
    TestHttpServer server({{ReadTarget, "5"}, {ResetTarget, ""}});
    DrillWorker worker;
    StartDrillWorker(worker);
    EXPECT_EQ(TakeDrillActivity(worker, server.Host()), std::nullopt);
    ASSERT_TRUE(WaitForDrillFetches(worker, 1));
    // The server has stored 0 again: the activity lives only in the worker now.
    {
        std::lock_guard lock(worker.lock);
        EXPECT_EQ(worker.activities, std::deque<std::int32_t>{5});
    }
    // Takes without a host ask for nothing, but still hand out what was kept, once.
    EXPECT_EQ(TakeDrillActivity(worker, ""), 5);
    EXPECT_EQ(TakeDrillActivity(worker, ""), std::nullopt);
    {
        std::lock_guard lock(worker.lock);
        EXPECT_FALSE(worker.requested);
    }
    StopDrillWorker(worker);
    EXPECT_EQ(server.Targets(), (std::vector<std::string>{ReadTarget, ResetTarget}));
}

TEST(DrillWorker, ASilentHostHoldsOnlyTheWorker) {
    TestHttpServer server({{ReadTarget, "7"}}, false);
    DrillWorker worker;
    StartDrillWorker(worker);
    EXPECT_EQ(TakeDrillActivity(worker, server.Host()), std::nullopt);
    // The worker is inside the fetch once the host has the request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.Targets().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.Targets(), std::vector<std::string>{ReadTarget});
    // Further takes answer at once with nothing and ask no second fetch meanwhile.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TakeDrillActivity(worker, server.Host()), std::nullopt);
    }
    {
        std::lock_guard lock(worker.lock);
        EXPECT_TRUE(worker.fetching);
        EXPECT_FALSE(worker.requested);
    }
    // Stopping waits for the fetch's own time limit; it gives nothing.
    StopDrillWorker(worker);
    EXPECT_EQ(worker.fetches, 1u);
    EXPECT_TRUE(worker.activities.empty());
    EXPECT_EQ(server.Targets(), std::vector<std::string>{ReadTarget});
}
