#pragma once
// Text descriptions of caught exceptions for log records. Any thread.

#include <exception>
#include <string>

namespace tesk {

// The exception's demangled type and what(), then the stack of the calling
// thread (where the exception was caught) as far as the platform can tell.
std::string describe_exception(std::exception_ptr error);

// The stack of the calling thread, one frame a line, innermost first.
std::string current_backtrace(int skip_frames = 1);

}  // namespace tesk
