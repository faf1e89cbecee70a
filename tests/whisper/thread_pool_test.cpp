// The worker pool across resizes: every call covers each task exactly once,
// also the first call after the pool grew or shrank (a new worker must not
// mistake the calls made before it started for its own).

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "whisper/thread_pool.h"

namespace tesk::whisper {
namespace {

TEST(WhisperThreadPool, EveryTaskRunsOnceAcrossResizes) {
    for (int threads : {2, 3, 1, 4, 2}) {
        set_worker_threads(threads);
        for (int call = 0; call < 3; ++call) {
            std::vector<std::atomic<int>> runs(37);
            parallel_for(static_cast<int>(runs.size()), [&](int begin, int end) {
                for (int i = begin; i < end; ++i) ++runs[static_cast<size_t>(i)];
            });
            for (const auto& count : runs) ASSERT_EQ(count.load(), 1) << threads << " threads, call " << call;
        }
    }
    set_worker_threads(1);
}

}  // namespace
}  // namespace tesk::whisper
