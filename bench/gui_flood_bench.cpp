// How soon the uploader window handles a click or a close while its log
// floods.
//
// The real uploader window runs on a private Xvfb display with its own event
// loop. A thread hands it log lines through the tool's log callback as fast
// as it can, as a job walking a build of 100,000 small files does (one line
// per file). A fifth of the way through the flood it sends the window an
// input and records the time: in the click rounds a click on the Start/Stop
// button, queued as the toolkit queues input events; in the close rounds the
// window manager's close request, a real X client message. The window
// records when its handler for that input runs (and keeps the input from
// the form: no job is started, the window is not closed). Prints, per round,
// the time from the input to its handling, how many lines had been handed
// over and how many were shown by then, and the flood's rate.
//
// Usage: gui_flood_bench [LINES]   (default 100000)
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/init.h>
#include <wx/textctrl.h>

#include "apps/gui_common/entry.h"
#include "apps/uploader_gui/app_frame.h"
#include "support/x11_windows.h"
#include "support/xvfb_display.h"


namespace KOVA::UploaderGui {

// The window's parts the bench reaches.
struct UploaderFrameAccess {
    static Service::LauncherUploadTool& tool(AppFrame& frame) { return frame.tool_; }
    static wxButton* start(AppFrame& frame) { return frame.startButton; }
    static wxTextCtrl* log(AppFrame& frame) { return frame.logText; }
};

}  // namespace KOVA::UploaderGui

namespace {

using Access = KOVA::UploaderGui::UploaderFrameAccess;
using KOVA::UploaderGui::AppFrame;
using Clock = std::chrono::steady_clock;

constexpr long kDefaultLines = 100000;
constexpr int kClickRounds = 3;
constexpr int kCloseRounds = 2;
// Only a guard against a window that never reacts.
constexpr auto kLongestWait = std::chrono::minutes(10);

class BenchApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs `step` on the GUI thread and waits for it.
void onGui(const std::function<void()>& step)
{
    std::promise<void> done;
    wxTheApp->CallAfter([&] {
        step();
        done.set_value();
    });
    done.get_future().wait();
}

struct Round {
    const char* input;
    double reactionMs = -1;
    long handedAtInput = 0;
    long handedAtReaction = 0;
    long shownAtReaction = 0;
    double linesPerSecond = 0;
    double allShownMs = 0;
};

// What the window's handlers record; written on the GUI thread.
struct Reaction {
    std::atomic<bool> measuring{false};
    Clock::time_point at;
    long handedThen = 0;
    long shownThen = 0;
    std::promise<void> seen;
};

void runRound(AppFrame& frame, Reaction& reaction, std::atomic<long>& handed, long lines, bool close, Round& round)
{
    wxTextCtrl* log = Access::log(frame);
    onGui([&] { log->Clear(); });
    handed = 0;
    reaction.seen = std::promise<void>();
    std::future<void> seen = reaction.seen.get_future();
    reaction.measuring = true;

    KOVA::Service::LauncherUploadTool& tool = Access::tool(frame);
    const long inputAt = lines / 5;
    Clock::time_point sent;
    const Clock::time_point floodStart = Clock::now();
    for (long i = 1; i <= lines; ++i) {
        tool.printLog(" Validating file size : file" + std::to_string(i) + ".bin");
        handed = i;
        if (i == inputAt) {
            sent = Clock::now();
            round.handedAtInput = i;
            if (close) {
                kova_test::sendCloseRequest(::getpid());
            } else {
                wxButton* button = Access::start(frame);
                auto* click = new wxCommandEvent(wxEVT_BUTTON, button->GetId());
                click->SetEventObject(button);
                wxQueueEvent(button, click);
            }
        }
    }
    round.linesPerSecond = static_cast<double>(lines) / std::chrono::duration<double>(Clock::now() - floodStart).count();

    if (seen.wait_for(kLongestWait) == std::future_status::ready) {
        round.reactionMs = millisecondsBetween(sent, reaction.at);
        round.handedAtReaction = reaction.handedThen;
        round.shownAtReaction = reaction.shownThen;
    }
    reaction.measuring = false;
    // Every line shown: the log holds one line per line handed over (and
    // the empty line before the first).
    const auto until = Clock::now() + kLongestWait;
    long shown = 0;
    do {
        onGui([&] { shown = log->GetNumberOfLines() - 1; });
    } while (shown < lines && Clock::now() < until);
    round.allShownMs = millisecondsBetween(floodStart, Clock::now());
}

}  // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::atol(argv[1]) : kDefaultLines;
    if (lines < 5) {
        std::fprintf(stderr, "usage: gui_flood_bench [LINES]   (LINES >= 5)\n");
        return 2;
    }
    kova_test::XvfbDisplay display;
    char folderTemplate[] = "/tmp/kova-flood-bench-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (folder == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // The window's settings file goes to the current folder.
    std::filesystem::current_path(folder);
    ::setenv("XDG_DATA_HOME", folder, 1);

    KOVA::Gui::prepareWindowedEntry();
    wxApp::SetInstance(new BenchApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "wx did not start on %s\n", display.name().c_str());
        return 1;
    }

    auto* frame = new AppFrame;
    frame->Show(true);
    frame->InitControls(false);

    std::atomic<long> handed{0};
    Reaction reaction;
    const auto react = [&] {
        reaction.at = Clock::now();
        reaction.handedThen = handed.load();
        reaction.shownThen = Access::log(*frame)->GetNumberOfLines() - 1;
        reaction.measuring = false;
        reaction.seen.set_value();
    };
    // Ahead of the window's own handlers: the input is measured and kept
    // from the form.
    Access::start(*frame)->Bind(wxEVT_BUTTON, [&](wxCommandEvent& event) {
        if (reaction.measuring)
            react();
        else
            event.Skip();
    });
    frame->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
        if (reaction.measuring && event.CanVeto()) {
            react();
            event.Veto();
            return;
        }
        event.Skip();
    });

    std::vector<Round> rounds;
    std::thread bench([&] {
        for (int i = 0; i < kClickRounds + kCloseRounds; ++i) {
            const bool close = i >= kClickRounds;
            Round round;
            round.input = close ? "close" : "click";
            runRound(*frame, reaction, handed, lines, close, round);
            rounds.push_back(round);
        }
        onGui([&] { frame->Close(true); });
    });
    wxTheApp->OnRun();
    bench.join();
    wxEntryCleanup();
    std::error_code ignored;
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(folder, ignored);

    std::printf("uploader window, %ld log lines per round, input after %ld\n", lines, lines / 5);
    std::printf("%-6s %14s %14s %16s %14s %14s %14s\n", "input", "reaction ms", "handed@input", "handed@reaction",
                "shown@reaction", "lines/s", "all shown ms");
    for (const Round& round : rounds) {
        std::printf("%-6s %14.1f %14ld %16ld %14ld %14.0f %14.1f\n", round.input, round.reactionMs,
                    round.handedAtInput, round.handedAtReaction, round.shownAtReaction, round.linesPerSecond,
                    round.allShownMs);
    }
    return 0;
}
