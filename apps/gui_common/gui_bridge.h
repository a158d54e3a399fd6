// GuiBridge: hands calls from a tool's worker over to the GUI thread.
//
// A tool calls its log, output and finish callbacks on its job worker, and
// its stop line on the thread that stops it. No control may be touched there.
// A window therefore binds each callback to post(): the call, with its text
// copied into the closure, is queued on the application's event queue (wx's
// CallAfter, which is safe from any thread) and runs on the GUI thread, in the
// order of the post() calls. Calls made on the GUI thread are queued too, so a
// stop line never overtakes lines the worker queued before it.
//
// The queue belongs to the application, which outlives every window. When a
// window goes away it calls disarm() first: calls queued before and posted
// after are dropped, never run on a destroyed window.
//
// When a window is closed while its job runs, it calls dropWorkerText():
// from then on, text the worker hands over is dropped when it is handed
// over, so nothing the job says after the close began is shown; text
// queued before still arrives, and so do code calls (the job's end) and
// text from the GUI thread itself (the close's own "Stopping the
// process....").
//
// Thread: post() from any thread; the bridge is made on the GUI thread,
// and disarm(), dropWorkerText(), armed() and the destructor run there.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace KOVA::Gui {

class GuiBridge {
public:
    GuiBridge();
    // Disarms.
    ~GuiBridge();

    GuiBridge(const GuiBridge&) = delete;
    GuiBridge& operator=(const GuiBridge&) = delete;

    // Queues `call` for the GUI thread. Dropped when disarmed, or when no
    // application object exists.
    void post(std::function<void()> call);

    // Tool callbacks that post to `target` a copy of the text they get.
    std::function<void(std::string&)> textCallback(std::function<void(const std::string&)> target);
    std::function<void(int)> codeCallback(std::function<void(int)> target);

    void disarm();
    bool armed() const;
    void dropWorkerText();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace KOVA::Gui
