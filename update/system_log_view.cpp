#include "update/system_log_view.hpp"

#include "logging/log_buffer.hpp"

#include <string>

namespace korvel::update {

void SystemLogView::add_log(std::string_view, std::string_view text)
{
    // The system log stamps its own time.
    logging::addsystemlog("- " + std::string(text));
}

}  // namespace korvel::update
