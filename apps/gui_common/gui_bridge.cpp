#include "apps/gui_common/gui_bridge.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <wx/app.h>
#include <wx/timer.h>

namespace KOVA::Gui {

namespace {

using Clock = std::chrono::steady_clock;

// One thing handed over: text, or a call. Made through its two
// constructors only: g++ 12 at -O2 takes an aggregate made with an empty
// text for one that may hold an unset string (-Wmaybe-uninitialized).
struct Handed {
    explicit Handed(HandedText handedText) : text(std::move(handedText)) {}
    explicit Handed(std::function<void()> handedCall) : call(std::move(handedCall)) {}

    HandedText text{HandedText::Kind::Line, {}};
    std::function<void()> call;  // empty for text
};

}  // namespace

// Shared with the tool's callbacks and every queued request for a batch, so
// one that comes after the window (and its bridge) has gone still finds the
// flags.
struct GuiBridge::State : std::enable_shared_from_this<GuiBridge::State> {
    std::atomic<bool> armed{true};
    std::atomic<bool> workerTextDropped{false};
    // The bridge is made on the GUI thread.
    const std::thread::id guiThread = std::this_thread::get_id();

    std::mutex lock;
    // Guarded by lock: what was handed over since the last batch, and
    // whether a batch has been asked for since.
    std::vector<Handed> queue;
    bool batchAskedFor = false;

    // The bridge while it is armed; read and written on the GUI thread only.
    GuiBridge* owner = nullptr;

    bool onGuiThread() const { return std::this_thread::get_id() == guiThread; }

    void hand(Handed handed)
    {
        const bool fromGui = onGuiThread();
        bool ask = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!armed.load())
                return;
            queue.push_back(std::move(handed));
            if (!fromGui && !batchAskedFor) {
                batchAskedFor = true;
                ask = true;
            }
        }
        if (fromGui) {
            if (owner != nullptr)
                owner->takeBatch();
            return;
        }
        if (!ask)
            return;
        wxAppConsole* app = wxAppConsole::GetInstance();
        if (app == nullptr)
            return;
        // One request at a time; it only decides when the batch is taken,
        // so it never keeps the GUI thread from its event loop.
        app->CallAfter([state = shared_from_this()] {
            if (state->armed.load() && state->owner != nullptr)
                state->owner->batchAsked();
        });
    }
};

class GuiBridge::BatchTimer : public wxTimer {
public:
    explicit BatchTimer(GuiBridge& bridge) : bridge_(bridge) {}
    void Notify() override { bridge_.takeBatch(); }

private:
    GuiBridge& bridge_;
};

GuiBridge::GuiBridge() : state_(std::make_shared<State>()), timer_(std::make_unique<BatchTimer>(*this))
{
    state_->owner = this;
}

GuiBridge::~GuiBridge()
{
    disarm();
}

void GuiBridge::setTextSink(TextSink showText)
{
    showText_ = std::move(showText);
}

void GuiBridge::post(std::function<void()> call)
{
    state_->hand(Handed(std::move(call)));
}

// The callbacks hold the shared state, not the bridge, so a worker that
// calls one while the window is being torn down finds a disarmed flag.
std::function<void(std::string&)> GuiBridge::textCallback(HandedText::Kind kind)
{
    return [state = state_, kind](std::string& text) {
        if (!state->armed.load() || (state->workerTextDropped.load() && !state->onGuiThread()))
            return;
        state->hand(Handed(HandedText{kind, text}));
    };
}

std::function<void(int)> GuiBridge::codeCallback(std::function<void(int)> target)
{
    return [state = state_, target = std::move(target)](int code) {
        state->hand(Handed(std::function<void()>([target, code] { target(code); })));
    };
}

void GuiBridge::batchAsked()
{
    if (timer_->IsRunning())
        return;
    const auto since = Clock::now() - lastBatch_;
    if (since >= kBatchInterval) {
        takeBatch();
        return;
    }
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kBatchInterval - since);
    timer_->StartOnce(static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 1)));
}

void GuiBridge::takeBatch()
{
    // A handler of the batch that hands something over on this thread (or
    // runs an event loop of its own) comes back here: what it handed over
    // is taken when the batch in hand is done, so the order stays.
    if (handling_) {
        postedWhileHandling_ = true;
        return;
    }
    handling_ = true;
    do {
        postedWhileHandling_ = false;
        std::vector<Handed> batch;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            batch.swap(state_->queue);
            state_->batchAskedFor = false;
        }
        lastBatch_ = Clock::now();
        std::vector<HandedText> texts;
        const auto showTexts = [&] {
            if (!texts.empty() && showText_ && state_->armed.load())
                showText_(texts);
            texts.clear();
        };
        for (Handed& handed : batch) {
            if (!handed.call) {
                texts.push_back(std::move(handed.text));
                continue;
            }
            showTexts();
            // A call may end the window (the job's end after a close).
            if (!state_->armed.load())
                break;
            handed.call();
        }
        showTexts();
    } while (postedWhileHandling_ && state_->armed.load());
    handling_ = false;
}

void GuiBridge::disarm()
{
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->armed.store(false);
        state_->queue.clear();
    }
    state_->owner = nullptr;
    if (timer_)
        timer_->Stop();
}

bool GuiBridge::armed() const
{
    return state_->armed.load();
}

void GuiBridge::dropWorkerText()
{
    state_->workerTextDropped.store(true);
}

}  // namespace KOVA::Gui
