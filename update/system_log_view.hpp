#pragma once
// The update client's view when the program runs without windows: every update log line goes to
// the system log as "- <text>"; progress is not shown. Any thread.

#include "update/update_client.hpp"

namespace korvel::update {

class SystemLogView final : public UpdateView {
public:
    void clear_log() override {}
    void add_log(std::string_view time_of_day, std::string_view text) override;
    void set_caption(std::string_view) override {}
    void set_progress(std::int64_t, std::int64_t) override {}
};

}  // namespace korvel::update
