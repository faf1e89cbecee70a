#pragma once
// The engine's worker threads (int8 products, attention heads, row-wise
// kernels, weight quantisation): one process-wide pool, sized
// like OpenBLAS's (set_gemm_threads), so that the engine never runs more
// threads than it was given. Any thread may call parallel_for; while one call
// is spread over the pool, a concurrent caller runs its work on its own thread.

#include <functional>

namespace tesk::whisper {

// Threads parallel_for may use in all (the caller counts as one; at least 1).
void set_worker_threads(int threads);

// Calls `work(begin, end)` over consecutive ranges that cover [0, tasks) once,
// handed to the caller and the pool's workers as each comes for more; returns
// when all have finished. An exception thrown by `work` is rethrown here after
// the running ranges finished (the ones not yet handed out are skipped).
void parallel_for(int tasks, const std::function<void(int begin, int end)>& work);

// parallel_for over rows when there are enough of them to pay for waking the
// workers (the encoder's 1500); fewer (the decoder's) run on the caller.
void parallel_for_rows(int rows, const std::function<void(int begin, int end)>& work);

}  // namespace tesk::whisper
