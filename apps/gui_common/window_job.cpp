#include "apps/gui_common/window_job.h"

#include <utility>

#include <wx/button.h>
#include <wx/event.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include "service/launcher_tool.h"

namespace KOVA::Gui {

WindowJob::WindowJob(wxTopLevelWindow* window, Service::LauncherTool& tool, wxButton* startButton,
                     std::initializer_list<wxWindow*> form)
    : window_(window), tool_(tool), startButton_(startButton), form_(form)
{
}

void WindowJob::bind(GuiBridge::TextSink showText, bool withOutput, EndHandler end)
{
    end_ = std::move(end);
    bridge_.setTextSink(std::move(showText));
    tool_.setLogCallback(bridge_.textCallback(HandedText::Kind::Line));
    if (withOutput)
        tool_.setOutputCallback(bridge_.textCallback(HandedText::Kind::Output));
    // Runs only while the bridge is armed, so never after this object went.
    tool_.setFinishCallback(bridge_.codeCallback([this](int code) { ended(code); }));
}

void WindowJob::run()
{
    startButton_->SetLabel("Stop");
    running_ = true;
    const int queued = tool_.run(true);
    if (queued != 0)
        ended(queued);  // nothing was queued, so no finish call will come
}

void WindowJob::stop()
{
    if (!running_)
        return;
    tool_.stop();
    startButton_->SetLabel("Start");
}

void WindowJob::ended(int code)
{
    if (end_)
        end_(code);
    startButton_->SetLabel("Start");
    running_ = false;
    if (closing_) {
        bridge_.disarm();
        window_->Destroy();
    }
}

void WindowJob::close(wxCloseEvent& event, const std::function<void()>& save)
{
    if (!closeBegun_) {
        closeBegun_ = true;
        if (running_)
            bridge_.dropWorkerText();
        stop();
        wxSleep(1);
        save();
        // The finish call cannot have been handled during the pause: this
        // thread slept. A job that ended meanwhile has it queued.
        if (running_ && event.CanVeto()) {
            closing_ = true;
            for (wxWindow* part : form_)
                part->Disable();
        }
    }
    // While the window waits for the job, only a close that cannot wait
    // goes on; a close after one that went on only lets the window go.
    if (closing_ && event.CanVeto()) {
        event.Veto();
        return;
    }
    bridge_.disarm();
    event.Skip();
}

}  // namespace KOVA::Gui
