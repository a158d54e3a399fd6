/*
 * Runs one wx application for the whole test program on its own virtual X display, and lets tests
 * drive its events. A gtest global environment brings up the display, the app and an active event
 * loop before the first test, and takes them down in reverse order after the last. pump and
 * pumpUntil go through that loop, so they need SetUp to have run first.
 */
#include "window_support.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <memory>
#include <thread>

#include "support/xvfb_display.h"

namespace patchmaker_gui_test {

namespace {

// One wx application per test program, on its own X server, with an event
// loop the pump dispatches.
class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The display comes first, because the wx toolkit needs one to start.
        display_ = std::make_unique<kova_test::XvfbDisplay>();
        static char name[] = "patchmaker_gui_tests";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
        loop_ = std::make_unique<wxGUIEventLoop>();
        wxEventLoopBase::SetActive(loop_.get());
    }

    void TearDown() override
    {
        // Flushes what the tests left queued, such as windows awaiting idle destruction, while the
        // app still exists.
        pump();
        wxEventLoopBase::SetActive(nullptr);
        loop_.reset();
        wxTheApp->OnExit();
        wxEntryCleanup();
        display_.reset();
    }

    static wxGUIEventLoop* loop() { return instance_->loop_.get(); }
    static WxEnvironment* instance_;

private:
    std::unique_ptr<kova_test::XvfbDisplay> display_;
    std::unique_ptr<wxGUIEventLoop> loop_;
};

WxEnvironment* WxEnvironment::instance_ = nullptr;

[[maybe_unused]] ::testing::Environment* const registered = [] {
    WxEnvironment::instance_ = new WxEnvironment;
    return ::testing::AddGlobalTestEnvironment(WxEnvironment::instance_);
}();

}  // namespace

void pump()
{
    wxGUIEventLoop* loop = WxEnvironment::loop();
    // Handles at most 50 events per call, so events that keep being reposted cannot stop a pump
    // from returning.
    for (int round = 0; round < 50 && loop->Pending(); ++round)
        loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        if (done())
            return true;
        // The deadline is checked after done(), so even a zero limit pumps and checks once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int MessageBoxCatcher::Enter(wxDialog* dialog)
{
    // A message box keeps its title, text and style, and any other dialog keeps only its title;
    // every dialog is answered with OK.
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
        boxes.push_back({box->GetTitle().utf8_string(), box->GetMessage().utf8_string(),
                         box->GetMessageDialogStyle()});
    else
        boxes.push_back({dialog->GetTitle().utf8_string(), std::string(), 0});
    return wxID_OK;
}

}  // namespace patchmaker_gui_test
