#pragma once
// The process around the application: log files, the crash log, handlers for
// fatal signals and unhandled exceptions, the single-instance lock, SIGTERM,
// and the event loop. Called once, from the main thread, before any other
// thread exists.

#include <functional>
#include <memory>
#include <string>

#include "app/app_delegate.h"

namespace tesk::app {

struct RunOptions {
    // The platform to run on; main.cpp chooses it.
    platform::Platform platform;
    // Makes the controller on the platform (the factories and services of
    // the real components, or doubles in tests).
    std::function<std::shared_ptr<AppDelegate>(const platform::Platform&)> make_delegate;
    // Uploads the crash evidence of the previous run; runs on its own thread.
    std::function<void()> upload_crash_reports;
    // A tesk:// link the desktop started Tesk with: handed to the instance
    // that already runs, or handled by this one once it has started.
    std::string open_link;
};

// Runs the application until it ends. Returns the process exit status: 0
// also when another instance already runs (after printing why) and took the
// link, if one was given; 1 when the lock file cannot be opened or locked, or
// the running instance did not take the link.
int run(RunOptions options);

}  // namespace tesk::app
