#pragma once
// What the controller asks of the program's face: the main window, or nothing when headless.
// Calls come from the controller thread, the command interface's action thread or the
// single-instance thread; an implementation hands them to its own thread and never blocks for
// long (the window waits at most a short time for the GUI thread).

namespace korvel::app {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual void minimize() = 0;   // hide the window (to the tray when there is one)
    virtual void restore() = 0;    // show the window again and bring it forward
    virtual void terminate() = 0;  // end the application: the program then runs the shutdown
};

}  // namespace korvel::app
