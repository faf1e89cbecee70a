#include "whisper/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tesk::whisper {

namespace {

// Workers sleep on a condition variable between calls: the machine is often
// shared, and a spinning pool would steal the time OpenBLAS's threads need for
// the float products in between.
class Pool {
  public:
    ~Pool() { stop_workers(); }

    void resize(int threads) {
        std::lock_guard run(_run);
        const int wanted = std::max(1, threads) - 1;
        if (wanted == static_cast<int>(_workers.size())) return;
        stop_workers();
        _stopping = false;
        // Holding _run, no call can start until the workers are all there.
        const unsigned long seen = _generation;
        for (int i = 0; i < wanted; ++i) _workers.emplace_back([this, i, seen] { worker(i + 1, seen); });
    }

    void run(int tasks, const std::function<void(int, int)>& work) {
        std::unique_lock run(_run, std::try_to_lock);
        const int parts = std::min(tasks, static_cast<int>(_workers.size()) + 1);
        if (!run.owns_lock() || parts <= 1) {
            work(0, tasks);
            return;
        }
        {
            std::lock_guard lock(_mutex);
            _work = &work;
            _tasks = tasks;
            // A few ranges per thread: one the system preempts holds back
            // only its current range, not a whole share.
            _chunk = std::max(1, tasks / (parts * 4));
            _next = 0;
            _parts = parts;
            _pending = parts - 1;
            _error = nullptr;
            ++_generation;
        }
        _wake.notify_all();
        take_ranges(work);
        std::unique_lock lock(_mutex);
        _finished.wait(lock, [&] { return _pending == 0; });
        _work = nullptr;
        if (_error) std::rethrow_exception(_error);
    }

  private:
    // Runs ranges of the current call until none is left; the first failure
    // is kept and ends the handing out.
    void take_ranges(const std::function<void(int, int)>& work) {
        for (;;) {
            const int begin = _next.fetch_add(_chunk);
            if (begin >= _tasks) return;
            try {
                work(begin, std::min(_tasks, begin + _chunk));
            } catch (...) {
                std::lock_guard lock(_mutex);
                if (!_error) _error = std::current_exception();
                _next = _tasks;
                return;
            }
        }
    }

    // `seen`: the last call made before the worker started, which it must
    // not take for a new one.
    void worker(int part, unsigned long seen) {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [&] { return _stopping || _generation != seen; });
            if (_stopping) return;
            seen = _generation;
            if (part >= _parts) continue;
            const auto* work = _work;
            lock.unlock();
            take_ranges(*work);
            lock.lock();
            if (--_pending == 0) _finished.notify_one();
        }
    }

    void stop_workers() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (auto& worker : _workers) worker.join();
        _workers.clear();
    }

    std::mutex _run;  // one spread-out call at a time
    std::mutex _mutex;
    std::condition_variable _wake, _finished;
    std::vector<std::thread> _workers;
    const std::function<void(int, int)>* _work = nullptr;  // guarded by _mutex, as below
    int _tasks = 0, _chunk = 1, _parts = 0, _pending = 0;
    std::atomic<int> _next{0};  // the first task not yet handed out
    unsigned long _generation = 0;
    bool _stopping = false;
    std::exception_ptr _error;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

void set_worker_threads(int threads) {
    pool().resize(threads);
}

void parallel_for(int tasks, const std::function<void(int begin, int end)>& work) {
    if (tasks <= 0) return;
    pool().run(tasks, work);
}

void parallel_for_rows(int rows, const std::function<void(int begin, int end)>& work) {
    constexpr int MIN_SPREAD_ROWS = 32;
    if (rows < MIN_SPREAD_ROWS) {
        if (rows > 0) work(0, rows);
        return;
    }
    parallel_for(rows, work);
}

}  // namespace tesk::whisper
