#include "common/unexpected_error.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace korvel::common {

namespace {

std::mutex& sink_lock()
{
    static std::mutex lock;
    return lock;
}

UnexpectedErrorSink& sink()
{
    static UnexpectedErrorSink current;
    return current;
}

}  // namespace

UnexpectedErrorSink set_unexpected_error_sink(UnexpectedErrorSink next)
{
    std::lock_guard guard(sink_lock());
    return std::exchange(sink(), std::move(next));
}

std::string exception_text(const std::exception_ptr& error)
{
    if (!error) return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void report_unexpected_error(std::string_view where, std::exception_ptr error) noexcept
{
    try {
        const std::string text = "Unexpected error in " + std::string(where) + ": " + exception_text(error);
        // Held while the sink runs, so that a sink being replaced is never called after its
        // replacement returned (the program replaces its sink before the system log goes).
        std::lock_guard guard(sink_lock());
        if (sink()) return sink()(text);
        std::fprintf(stderr, "%s\n", text.c_str());
    } catch (...) {
        // Out of memory, or a sink that broke its promise: nothing is left to report with.
    }
}

}  // namespace korvel::common
