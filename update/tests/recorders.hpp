/*
 * Test doubles for the update client's output. RecordingView keeps every log line, caption and
 * progress pair, plus the latest time of day, all behind one mutex, so the test thread can read
 * copies while the client writes. BoxRecorder installs itself as the global message presenter for
 * its lifetime, records every box and answers question boxes with the answer fixed at
 * construction.
 */
#pragma once
// For the update tests: a view that records what the client shows, and a message presenter that
// records the boxes and answers the questions. Both are called from the client's thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/message_box.hpp"
#include "update/update_client.hpp"

namespace korvel::update::testing {

class RecordingView final : public UpdateView {
public:
    void clear_log() override
    {
        std::lock_guard guard(lock_);
        log_.clear();
    }
    // Only the text goes into the log; the time of day is overwritten each time, so time_of_day()
    // reports the last line's.
    void add_log(std::string_view time_of_day, std::string_view text) override
    {
        std::lock_guard guard(lock_);
        log_.emplace_back(text);
        time_of_day_ = time_of_day;
    }
    void set_caption(std::string_view text) override
    {
        std::lock_guard guard(lock_);
        captions_.emplace_back(text);
    }
    void set_progress(std::int64_t position, std::int64_t maximum) override
    {
        std::lock_guard guard(lock_);
        progress_.emplace_back(position, maximum);
    }

    std::vector<std::string> log() const
    {
        std::lock_guard guard(lock_);
        return log_;
    }
    // Matches whole lines exactly, on a copy taken under the lock.
    bool logged(std::string_view text) const
    {
        const auto lines = log();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    std::vector<std::string> captions() const
    {
        std::lock_guard guard(lock_);
        return captions_;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> progress() const
    {
        std::lock_guard guard(lock_);
        return progress_;
    }
    std::string time_of_day() const
    {
        std::lock_guard guard(lock_);
        return time_of_day_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> log_, captions_;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
    std::string time_of_day_;
};

class BoxRecorder {
public:
    // The presenter captures this, so the recorder must outlive every box the client shows. The
    // third argument is ignored, and boxes that are not questions are answered true.
    explicit BoxRecorder(bool answer) : answer_(answer)
    {
        platform::set_message_presenter([this](platform::MessageKind kind, std::string_view text, bool) {
            std::lock_guard guard(lock_);
            boxes_.emplace_back(kind, std::string(text));
            return kind == platform::MessageKind::question ? answer_ : true;
        });
    }
    // Installs an empty presenter, so later tests do not reach a destroyed recorder.
    ~BoxRecorder() { platform::set_message_presenter({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<std::pair<platform::MessageKind, std::string>> boxes() const
    {
        std::lock_guard guard(lock_);
        return boxes_;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const auto& [kind, text] : boxes()) result.push_back(text);
        return result;
    }

private:
    mutable std::mutex lock_;
    bool answer_;
    std::vector<std::pair<platform::MessageKind, std::string>> boxes_;
};

}  // namespace korvel::update::testing
