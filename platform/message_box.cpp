#include "platform/message_box.hpp"

#include <mutex>
#include <string>

#include "logging/log_buffer.hpp"

namespace korvel::platform {
namespace {

std::mutex presenter_lock;
MessagePresenter& presenter()
{
    static MessagePresenter instance;
    return instance;
}

// Headless: nobody can answer, so the text goes to the system log with the answer taken.
bool present_headless(MessageKind kind, std::string_view text, bool default_answer)
{
    std::string line = "- ";
    line += text;
    if (kind == MessageKind::question)
        line += default_answer ? " (answered Yes)" : " (answered No)";
    logging::addsystemlog(line);
    return kind == MessageKind::question ? default_answer : true;
}

bool present(MessageKind kind, std::string_view text, bool default_answer)
{
    MessagePresenter current;
    {
        std::lock_guard guard(presenter_lock);
        current = presenter();
    }
    // Called outside the lock: a presenter may wait for another thread that shows a box too.
    if (current) return current(kind, text, default_answer);
    return present_headless(kind, text, default_answer);
}

}  // namespace

void set_message_presenter(MessagePresenter new_presenter)
{
    std::lock_guard guard(presenter_lock);
    presenter() = std::move(new_presenter);
}

void show_information(std::string_view text) { present(MessageKind::information, text, true); }
void show_error(std::string_view text) { present(MessageKind::error, text, true); }
bool ask_question(std::string_view text, bool default_answer)
{
    return present(MessageKind::question, text, default_answer);
}

}  // namespace korvel::platform
