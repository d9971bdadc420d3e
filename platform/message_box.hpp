#pragma once
// The program's three kinds of message box (information with OK, error with OK, question with Yes
// and No). Code that needs one calls these functions; the program installs the presenter: the
// window shows the box, headless mode writes the text to the system log and answers with the
// default. Without an installed presenter the headless behaviour applies. Callable from any thread.

#include <functional>
#include <string_view>

namespace korvel::platform {

enum class MessageKind { information, error, question };

// Shows the box and returns the answer (true = OK / Yes). default_answer is what headless mode
// (and a presenter that cannot ask) answers.
using MessagePresenter = std::function<bool(MessageKind, std::string_view text, bool default_answer)>;

void set_message_presenter(MessagePresenter presenter);  // empty function = headless behaviour

void show_information(std::string_view text);
void show_error(std::string_view text);
bool ask_question(std::string_view text, bool default_answer);

}  // namespace korvel::platform
