/*
 * Runs a job on a detached thread that owns its name and body; the catch-all matters because an
 * escaping exception would terminate the process.
 */
#include "core/threads.h"

#include <thread>

#include "core/logging.h"

namespace tesk {

void _safe_thread(std::string name, std::function<void()> body) {
    std::thread([name = std::move(name), body = std::move(body)] {
        try {
            body();
        } catch (...) {
            logging::log_exception(*logging::get("app"), spdlog::level::err,
                                   "Exception in background thread " + name);
        }
    }).detach();
}

}  // namespace tesk
