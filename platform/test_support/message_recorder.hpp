#pragma once
// For tests: records every message box the code under test shows and answers its questions.
// Header only; link korvel::platform.

#include <string>
#include <utility>
#include <vector>

#include "platform/message_box.hpp"

namespace korvel::platform::test_support {

class MessageRecorder {
public:
    explicit MessageRecorder(bool answer = true) : answer_(answer)
    {
        set_message_presenter([this](MessageKind kind, std::string_view text, bool) {
            messages_.emplace_back(kind, std::string(text));
            return kind == MessageKind::question ? answer_ : true;
        });
    }
    ~MessageRecorder() { set_message_presenter({}); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    void answer(bool yes) { answer_ = yes; }
    // The texts shown since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> texts;
        for (const auto& [kind, text] : messages_) texts.push_back(text);
        messages_.clear();
        return texts;
    }
    const std::vector<std::pair<MessageKind, std::string>>& messages() const { return messages_; }

private:
    bool answer_;
    std::vector<std::pair<MessageKind, std::string>> messages_;
};

}  // namespace korvel::platform::test_support
