// GuiBridge: hands what a tool's worker says over to the GUI thread, in
// batches.
//
// A tool calls its log, output and finish callbacks on its job worker, and
// its stop line on the thread that stops it. No control may be touched on a
// worker. A window therefore binds each callback through the bridge: the
// text is copied into the bridge's queue, a call (the job's end) is queued
// behind it, and the GUI thread takes the whole queue at once and handles it
// in the order of the calls: all text that came before a call reaches the
// window's text sink in one batch (one append to the log control), and then
// the call runs.
//
// A job may log far faster than a control can show. The GUI thread therefore
// takes a batch at most once per kBatchInterval (a few times a second),
// whatever the worker says: a worker that finds the queue idle asks for one
// batch with a single queued call (CallAfter); the GUI thread takes it then,
// or, when its last batch is more recent than the interval, starts a one-shot
// timer for the rest of it. Between two batches the GUI thread is back in its
// event loop, so a click or a close is handled at once. The queue holds only
// the copied text (no event per line), so a flood costs no more memory than
// one queued call per line did.
//
// Text and calls posted on the GUI thread itself are handled at once, after
// everything queued before them: a stop line shows when Stop is pressed and
// never overtakes the lines the worker queued before it.
//
// The queue belongs to the bridge's state, which the tool's callbacks share,
// so a worker that calls one after the window has gone finds it disarmed.
// When a window goes away it calls disarm() first: what is queued and what
// comes later is dropped, never run on a destroyed window.
//
// When a window is closed while its job runs, it calls dropWorkerText():
// from then on, text the worker hands over is dropped when it is handed
// over, so nothing the job says after the close began is shown; text
// queued before still arrives, and so do calls (the job's end) and text from
// the GUI thread itself (the close's own "Stopping the process....").
//
// Thread: the callbacks from any thread; the bridge is made, used and
// destroyed on the GUI thread, where every batch is handled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KOVA::Gui {

// A piece of text a tool hands over: a log line, or a chunk of raw output.
struct HandedText {
    enum class Kind { Line, Output };
    Kind kind;
    std::string text;
};

class GuiBridge {
public:
    // The longest a batch waits for the one before it.
    static constexpr std::chrono::milliseconds kBatchInterval{200};

    // `showText` gets each batch of text, in the order it was handed over;
    // a batch is never empty.
    using TextSink = std::function<void(const std::vector<HandedText>&)>;

    GuiBridge();
    // Disarms.
    ~GuiBridge();

    GuiBridge(const GuiBridge&) = delete;
    GuiBridge& operator=(const GuiBridge&) = delete;

    // Queues `call` for the GUI thread, behind the text queued before it; on
    // the GUI thread it runs at once, after that text. Dropped when
    // disarmed, or when no application object exists.
    void post(std::function<void()> call);

    // Where handed-over text goes; until it is set, text is dropped when its
    // batch is handled.
    void setTextSink(TextSink showText);

    // A tool callback that hands over a copy of the text it gets, as `kind`.
    std::function<void(std::string&)> textCallback(HandedText::Kind kind);
    // A tool callback that posts `target` with the code it gets.
    std::function<void(int)> codeCallback(std::function<void(int)> target);

    void disarm();
    bool armed() const;
    void dropWorkerText();

    struct State;

private:
    class BatchTimer;

    // Takes the batch asked for: now, or when the timer ends.
    void batchAsked();
    // Takes the whole queue and handles it.
    void takeBatch();

    std::shared_ptr<State> state_;
    TextSink showText_;
    std::unique_ptr<BatchTimer> timer_;
    std::chrono::steady_clock::time_point lastBatch_;
    bool handling_ = false;
    bool postedWhileHandling_ = false;
};

}  // namespace KOVA::Gui
