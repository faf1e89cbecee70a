#pragma once
// Prerequisites of heavy tests that a developer's machine may lack: the
// Python reference environment, a Whisper model, pocketsphinx-testdata. A
// missing one skips the test there; in CI (CI set and not "false") it fails
// it, so a broken install step cannot pass the run quietly.

#include <gtest/gtest.h>

namespace tesk::testing {

bool running_in_ci();

}  // namespace tesk::testing

// Use in a test body or a void SetUp(): returns from it when `present` is false.
#define TESK_REQUIRE(present, message)                 \
    do {                                               \
        if (!(present)) {                              \
            if (::tesk::testing::running_in_ci()) {    \
                GTEST_FAIL() << message;               \
            } else {                                   \
                GTEST_SKIP() << message;               \
            }                                          \
        }                                              \
    } while (false)
