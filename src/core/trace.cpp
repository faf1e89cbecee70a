/*
 * Turns an exception into text by rethrowing it to learn its type, then appends the current
 * thread's stack. The stack is taken at the time of the call, not of the throw.
 */
#include "core/trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tesk {
namespace {

// Falls back to the raw name when demangling fails.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? readable.get() : name;
}

}  // namespace

std::string current_backtrace(int skip_frames) {
    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // backtrace_symbols returns a single allocated block, so freeing the outer pointer releases
    // the strings too.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string text;
    if (!symbols) return text;
    for (int i = skip_frames; i < count; ++i) {
        text += "  at ";
        text += symbols.get()[i];
        text += '\n';
    }
    return text;
}

std::string describe_exception(std::exception_ptr error) {
    std::string head;
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr; a null one must not
        // be rethrown.
        if (error) std::rethrow_exception(error);
        head = "no exception";
    } catch (const std::exception& e) {
        head = demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        head = (type ? demangle(type->name()) : std::string("unknown exception")) +
               ": (not a std::exception)";
    }
    // Skips two frames: current_backtrace and this function.
    std::string stack = current_backtrace(2);
    if (!stack.empty() && stack.back() == '\n') stack.pop_back();
    return stack.empty() ? head : head + "\n" + stack;
}

}  // namespace tesk
