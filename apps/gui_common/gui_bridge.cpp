#include "apps/gui_common/gui_bridge.h"

#include <atomic>
#include <thread>
#include <utility>

#include <wx/app.h>

namespace KOVA::Gui {

// Shared with every queued call, so a call that runs after the window (and
// its bridge) has gone still finds the flag.
struct GuiBridge::State {
    std::atomic<bool> armed{true};
    std::atomic<bool> workerTextDropped{false};
    // The bridge is made on the GUI thread.
    const std::thread::id guiThread = std::this_thread::get_id();
};

GuiBridge::GuiBridge() : state_(std::make_shared<State>()) {}

GuiBridge::~GuiBridge()
{
    disarm();
}

namespace {

void postTo(const std::shared_ptr<GuiBridge::State>& state, std::function<void()> call)
{
    if (!state->armed.load())
        return;
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (app == nullptr)
        return;
    app->CallAfter([state, call = std::move(call)] {
        if (state->armed.load())
            call();
    });
}

}  // namespace

void GuiBridge::post(std::function<void()> call)
{
    postTo(state_, std::move(call));
}

// The callbacks hold the shared state, not the bridge, so a worker that
// calls one while the window is being torn down finds a disarmed flag.
std::function<void(std::string&)> GuiBridge::textCallback(std::function<void(const std::string&)> target)
{
    return [state = state_, target = std::move(target)](std::string& text) {
        if (state->workerTextDropped.load() && std::this_thread::get_id() != state->guiThread)
            return;
        postTo(state, [target, copy = std::string(text)] { target(copy); });
    };
}

std::function<void(int)> GuiBridge::codeCallback(std::function<void(int)> target)
{
    return [state = state_, target = std::move(target)](int code) {
        postTo(state, [target, code] { target(code); });
    };
}

void GuiBridge::disarm()
{
    state_->armed.store(false);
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
