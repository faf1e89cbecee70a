/*
 * Starts bodies with _safe_thread and checks that they run on another thread and that an escaping
 * exception ends up in app.log instead of ending the process. The tests hold no thread to join, so
 * promises tell them how far the body has come.
 */
#include "core/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "core/config.h"
#include "core/json_file.h"
#include "core/logging.h"
#include "support/temp_home.h"

namespace tesk {
namespace {
namespace fs = std::filesystem;

TEST(SafeThreadTest, EscapingExceptionIsLoggedWithNameAndTrace) {
    const fs::path dir = testing::make_temp_dir();
    logging::install_log_writers(dir);
    std::promise<void> thrown;
    auto done = thrown.get_future();
    _safe_thread("model-loader", [&thrown] {
        // Its destructor runs while the exception unwinds the body, so the promise is fulfilled
        // only once the throw has happened.
        struct Signal {
            std::promise<void>& p;
            ~Signal() { p.set_value(); }
        } signal{thrown};
        throw std::runtime_error("weights missing");
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The record is written right after the body unwinds; wait for it.
    std::string log;
    // Polls for up to 500 times 10 ms, about five seconds, and stops as soon as the message
    // appears.
    for (int i = 0; i < 500 && log.find("weights missing") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = read_file(dir / "app.log").value_or("");
    }
    logging::remove_log_writers();
    EXPECT_NE(log.find(" [tesk.app] Exception in background thread model-loader\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("std::runtime_error: weights missing"), std::string::npos) << log;
}

TEST(SafeThreadTest, BodyRunsOnAnotherThread) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    _safe_thread("worker", [&ran] { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(id.get() != std::this_thread::get_id());
}

}  // namespace
}  // namespace tesk
