// WindowJob: a main window's side of its tool's job, one rule for both
// windows.
//
//   run      after the form has been checked, parsed and the tool
//            initialised: the Start button reads "Stop" and the job runs
//            on the tool's worker
//   stop     the tool is asked to stop and the button reads "Start" at
//            once; the job ends at its next stop test
//   end      the tool's finish call reaches the window: the window's own
//            finish handler shows the job's end, then the button reads
//            "Start" and no job runs
//   close    the rule below
//
// Hand-over. The tool's log, output and finish callbacks are bound once,
// through a GuiBridge: the text is copied and handed to the GUI thread in
// batches, a few times a second at most, and the finish call after the text
// before it, so only the GUI thread touches a control and a click or a
// close is handled at once however much the job logs.
//
// Closing. The first close stops a running job, pauses one second on the GUI
// thread and saves the settings file; a later close, idle or running, does
// none of that again. Then:
//   - no job runs: the window closes;
//   - a job still runs: from the close on, lines the worker hands over are
//     dropped, and only the job's end is still shown; the window stays, its
//     form disabled and the log showing "Stopping the process....", until
//     the finish call has been handled, and is destroyed then. The tool,
//     the configuration and the controls thus outlive the job. A second
//     close meanwhile does nothing;
//   - the close cannot wait (the session ends): the window goes at once.
//     Its bridge is disarmed first, so nothing more reaches it, and the
//     tool's destructor stops the job and waits for it. The window must
//     therefore hold its configuration so that it is destroyed after the
//     tool, and the WindowJob so that it is destroyed before.
//
// Thread: GUI thread only.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "apps/gui_common/gui_bridge.h"

class wxButton;
class wxCloseEvent;
class wxTopLevelWindow;
class wxWindow;

namespace KOVA::Service {
class LauncherTool;
}

namespace KOVA::Gui {

class WindowJob {
public:
    using EndHandler = std::function<void(int)>;

    // `window` owns `startButton` and the `form` panels (disabled while a
    // close waits for the job); the tool belongs to the window too.
    WindowJob(wxTopLevelWindow* window, Service::LauncherTool& tool, wxButton* startButton,
              std::initializer_list<wxWindow*> form);

    // Binds the tool's callbacks: log lines, and output when `withOutput`
    // (else the tool's output is dropped), in batches to `showText`; the
    // finish call to `end`, which shows the job's end. Once, before the
    // first run.
    void bind(GuiBridge::TextSink showText, bool withOutput, EndHandler end);

    bool running() const { return running_; }
    // A close is waiting for the job.
    bool closing() const { return closing_; }

    // Runs the initialised tool. A run that queues nothing ends at once, as
    // if the job had ended with that code.
    void run();
    void stop();

    // The window's close handler; `save` writes the settings file.
    void close(wxCloseEvent& event, const std::function<void()>& save);

private:
    void ended(int code);

    wxTopLevelWindow* window_;
    Service::LauncherTool& tool_;
    wxButton* startButton_;
    std::vector<wxWindow*> form_;
    EndHandler end_;
    bool running_ = false;
    // A close has paused and saved; every later close only lets it go on.
    bool closeBegun_ = false;
    bool closing_ = false;
    // Last: disarmed first when the window goes.
    GuiBridge bridge_;
};

}  // namespace KOVA::Gui
