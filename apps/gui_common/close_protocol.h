// CloseWhileRunning: what a window does when it is closed while its tool's
// job may still run.
//
// The tool, its configuration and the window's controls must outlive the
// job: the job's worker reads the configuration and hands its calls to the
// window. So a close that comes while a job runs stops the job and keeps the
// window alive, showing that it is stopping, until the job's finish call has
// reached the window; only then is the window destroyed. A second close
// meanwhile does nothing. The close handler of a window reads:
//
//   switch (closer.closeRequested(running, event.CanVeto())) {
//   case CloseWhileRunning::Action::Ignore:    event.Veto(); return;
//   case CloseWhileRunning::Action::Destroy:   stop, pause, save; event.Skip(); return;
//   case CloseWhileRunning::Action::WaitForJob: stop, pause, save;
//       if (!running) event.Skip(); else { show stopping; event.Veto(); } return;
//   }
//
// and its finish handler calls finished() last; when that returns true, the
// handler destroys the window (wxWindow::Destroy, which deletes it once the
// pending events are handled).
//
// A close that cannot be vetoed (the session ends) destroys the window at
// once; the tool's destructor then waits for the job, and the window's
// GuiBridge, disarmed first, drops whatever the worker still hands over.
//
// Thread: GUI thread only.
#pragma once

namespace KOVA::Gui {

class CloseWhileRunning {
public:
    enum class Action {
        Destroy,     // no job runs (or the close cannot wait): close now
        WaitForJob,  // stop the job; destroy when it has finished
        Ignore,      // a close is already waiting for the job
    };

    Action closeRequested(bool running, bool canVeto);
    // The job's finish call has been handled. True when a close is waiting,
    // so the window is to be destroyed now.
    bool finished();
    // A close has been asked for and the window is waiting for the job.
    bool closing() const { return closing_; }

private:
    bool closing_ = false;
};

}  // namespace KOVA::Gui
