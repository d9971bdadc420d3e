#pragma once
// For tests: collects what is reported as an unexpected error while the object lives, and gives
// the previous sink back when it goes. Declare it before what reports, so that it outlives it.
// Header only.

#include <mutex>
#include <string>
#include <vector>

#include "common/unexpected_error.hpp"

namespace korvel::common::test_support {

class ReportedErrors {
public:
    ReportedErrors()
        : previous_(set_unexpected_error_sink([this](const std::string& text) {
              std::lock_guard guard(lock_);
              texts_.push_back(text);
          }))
    {
    }
    ~ReportedErrors() { set_unexpected_error_sink(std::move(previous_)); }
    ReportedErrors(const ReportedErrors&) = delete;
    ReportedErrors& operator=(const ReportedErrors&) = delete;

    // "Unexpected error in <where>: <what>", in the order they came.
    std::vector<std::string> texts() const
    {
        std::lock_guard guard(lock_);
        return texts_;
    }
    bool contains(const std::string& text) const
    {
        std::lock_guard guard(lock_);
        for (const auto& t : texts_)
            if (t == text) return true;
        return false;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
    UnexpectedErrorSink previous_;
};

}  // namespace korvel::common::test_support
