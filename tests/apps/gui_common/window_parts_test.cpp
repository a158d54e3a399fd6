// The shared window parts in real controls on the test's own display.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <wx/bmpbndl.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/textctrl.h>

#include "apps/gui_common/control_text.h"
#include "apps/gui_common/entry.h"
#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/form.h"
#include "apps/gui_common/gui_bridge.h"
#include "apps/gui_common/icons.h"
#include "apps/gui_common/log_view.h"
#include "apps/gui_common/support/gui_test_support.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace {

namespace gui = kova_test::gui;
using KOVA::Gui::LineBreak;

// The stamp LogView writes before each line: three two-digit fields joined by hyphens, then T,
// then three two-digit fields joined by colons.
const std::string kStamp = R"(\d\d-\d\d-\d\dT\d\d:\d\d:\d\d)";

class WindowParts : public testing::Test {
protected:
    // Each test gets a new frame holding a read-only multiline log and a read-only combo box;
    // pumping after Show lets the controls finish appearing before the test uses them.
    void SetUp() override
    {
        gui::startGui();
        frame_ = new wxFrame(nullptr, wxID_ANY, "parts");
        log_ = new wxTextCtrl(frame_, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL);
        combo_ = new wxComboBox(frame_, wxID_ANY, "Select Value", wxDefaultPosition, wxSize(100, -1), 0,
                                nullptr, wxCB_READONLY);
        frame_->Show();
        gui::pumpPending();
    }
    void TearDown() override
    {
        // Destroy() is deferred, so pumping deletes the frame before the next test starts.
        frame_->Destroy();
        gui::pumpPending();
    }

    wxFrame* frame_ = nullptr;
    wxTextCtrl* log_ = nullptr;
    wxComboBox* combo_ = nullptr;
};

TEST_F(WindowParts, LogLinesGoToTheEndWhereverTheInsertionPointIs)
{
    // With LineBreak::Before, each appendLine begins with "\n" and a stamp, while appendOutput
    // adds raw text with neither, so "raw" joins "first"'s line. Moving the insertion point or
    // selecting text does not change where text goes.
    KOVA::Gui::LogView view(log_, LineBreak::Before);
    view.appendLine("first");
    log_->SetInsertionPoint(0);
    log_->SetSelection(0, 3);
    view.appendOutput("raw");
    log_->SetInsertionPoint(1);
    view.appendLine("second");
    EXPECT_TRUE(std::regex_match(gui::textOf(log_),
                                 std::regex("\n" + kStamp + " firstraw\n" + kStamp + " second")))
        << gui::textOf(log_);
}

TEST_F(WindowParts, LineBreakAfterPutsTheBreakAtTheEndOfEachLine)
{
    // With LineBreak::After, the break ends each line, and there is no leading break.
    KOVA::Gui::LogView view(log_, LineBreak::After);
    view.appendLine("one");
    view.appendLine("two");
    EXPECT_TRUE(std::regex_match(gui::textOf(log_), std::regex(kStamp + " one\n" + kStamp + " two\n")))
        << gui::textOf(log_);
}

TEST_F(WindowParts, OutputSplitInsideACharacterIsJoinedAndBadBytesAreReplaced)
{
    // The character split over two appendOutput calls is joined, and the bad byte \xFF is
    // replaced. Nine bytes are compared: three for the joined character, three for " ok" and three
    // for U+FFFD. The output came first, so there is no leading break.
    KOVA::Gui::LogView view(log_, LineBreak::Before);
    view.appendOutput("\xEC\x97");   // first two bytes of U+C5C5
    view.appendOutput("\x85 ok\xFF");
    view.appendLine("caf\xE9");
    const std::string text = gui::textOf(log_);
    EXPECT_EQ(text.substr(0, 9), "\xEC\x97\x85 ok\xEF\xBF\xBD");
    EXPECT_NE(text.find("caf\xEF\xBF\xBD"), std::string::npos) << text;
    view.clear();
    EXPECT_EQ(gui::textOf(log_), "");
}

TEST_F(WindowParts, WorkerCallsArriveOnTheGuiThreadInCallOrder)
{
    // The worker is joined before any pumping, so all 200 lines and the end code are queued before
    // the GUI thread looks; they must then arrive in one batch, in call order, with the code after
    // them.
    KOVA::Gui::GuiBridge bridge;
    std::vector<std::string> seen;
    int batches = 0;
    std::atomic<bool> offThread{false};
    const auto guiThread = std::this_thread::get_id();
    bridge.setTextSink([&](const std::vector<KOVA::Gui::HandedText>& batch) {
        // Stays true once any sink call ran off the GUI thread.
        offThread = offThread || std::this_thread::get_id() != guiThread;
        ++batches;
        for (const KOVA::Gui::HandedText& handed : batch)
            seen.push_back(handed.text);
    });
    auto text = bridge.textCallback(KOVA::Gui::HandedText::Kind::Line);
    int finished = 0;
    std::size_t seenAtTheEnd = 0;
    auto done = bridge.codeCallback([&](int code) {
        finished = code;
        seenAtTheEnd = seen.size();
    });

    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            std::string line = "line " + std::to_string(i);
            text(line);
            line = "changed after the call";  // the bridge took a copy
        }
        done(-201);
    });
    worker.join();
    ASSERT_TRUE(gui::pumpUntil([&] { return finished != 0; }));
    EXPECT_FALSE(offThread);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[i], "line " + std::to_string(i));
    EXPECT_EQ(finished, -201);
    // The end came after every line before it; what was handed over while
    // the GUI thread did not look came as one batch.
    EXPECT_EQ(seenAtTheEnd, 200u);
    EXPECT_EQ(batches, 1);
}

TEST_F(WindowParts, ABatchOfLinesAndOutputIsOneAppendInTheOrderItCame)
{
    KOVA::Gui::LogView view(log_, LineBreak::Before);
    int appends = 0;
    // Counts wxEVT_TEXT events, so a count of 1 means the four pieces went into the control in one
    // append. The output split across two pieces is joined, and the Latin-1 byte in the last line
    // is replaced.
    log_->Bind(wxEVT_TEXT, [&](wxCommandEvent& event) {
        ++appends;
        event.Skip();
    });
    using Kind = KOVA::Gui::HandedText::Kind;
    view.appendBatch({{Kind::Line, "first"}, {Kind::Output, "raw \xEC\x97"}, {Kind::Output, "\x85"},
                      {Kind::Line, "caf\xE9"}});
    EXPECT_EQ(appends, 1);
    EXPECT_TRUE(std::regex_match(gui::textOf(log_), std::regex("\n" + kStamp + " firstraw \xEC\x97\x85\n" +
                                                                kStamp + " caf\xEF\xBF\xBD")))
        << gui::textOf(log_);
}

TEST_F(WindowParts, ADisarmedBridgeDropsQueuedAndLaterCalls)
{
    // Destroying the bridge disarms every callback made from it. Calls queued before that, and
    // calls from any thread after it, must then never run.
    auto bridge = std::make_unique<KOVA::Gui::GuiBridge>();
    int runs = 0;
    auto call = bridge->codeCallback([&](int) { ++runs; });
    std::thread([&] { call(1); }).join();  // a worker's call queued before the window goes
    bridge.reset();                         // disarms
    std::thread([&] { call(2); }).join();  // a worker still calling afterwards
    call(3);                                // and one on this thread
    int marker = 0;
    KOVA::Gui::GuiBridge other;
    // A post through a second bridge is queued after call(1). Pumping until it has run shows that
    // call(1)'s turn has passed, so runs == 0 does not just mean the queue was never pumped.
    std::thread([&] { other.post([&] { marker = 1; }); }).join();
    ASSERT_TRUE(gui::pumpUntil([&] { return marker == 1; }));
    EXPECT_EQ(runs, 0);
}

TEST_F(WindowParts, EnvironmentListIsTrimmedBeforeTheNameChoosesAnEntry)
{
    struct Case {
        bool develop;
        const char* name;
        std::vector<std::string> entries;
        const char* chosen;
    };
    const std::vector<std::string> all = {"DEV", "TEST", "SANDBOX", "LIVE(REAL)"};
    const std::vector<std::string> trimmed = {"SANDBOX", "LIVE(REAL)"};
    // A fresh fill chooses "TEST". Without --dev, the list is trimmed to SANDBOX and LIVE(REAL), a
    // name is matched without regard to case, and any other name, the empty one included, chooses
    // SANDBOX. With --dev the full list stays.
    const Case cases[] = {
        {false, "LIVE(Real)", trimmed, "LIVE(REAL)"},  // a fresh configuration
        {false, "sandbox", trimmed, "SANDBOX"},
        {false, "DEV", trimmed, "SANDBOX"},  // an old settings file
        {false, "TEST", trimmed, "SANDBOX"},
        {false, "", trimmed, "SANDBOX"},
        {false, "STAGING", trimmed, "SANDBOX"},
        {true, "DEV", all, "DEV"},
        {true, "test", all, "TEST"},
        {true, "", all, "SANDBOX"},
        {true, "LIVE(REAL)", all, "LIVE(REAL)"},
    };
    for (const Case& c : cases) {
        combo_->Clear();
        KOVA::Gui::fillEnvironmentCombo(combo_);
        EXPECT_EQ(gui::chosenOf(combo_), "TEST");
        KOVA::Gui::applyEnvironment(combo_, c.develop, c.name);
        EXPECT_EQ(gui::entriesOf(combo_), c.entries) << c.name;
        EXPECT_EQ(gui::chosenOf(combo_), c.chosen) << c.name << (c.develop ? " with" : " without") << " --dev";
        EXPECT_EQ(KOVA::Gui::chosenEnvironment(combo_), c.chosen);
    }
}

TEST_F(WindowParts, TheChosenEnvironmentIsReadByItsIndexNotByTheText)
{
    // Without --dev, the trimmed list has SANDBOX at index 0, so reading "SANDBOX" while the text
    // says LIVE(REAL) shows that the choice is read by its index.
    KOVA::Gui::fillEnvironmentCombo(combo_);
    KOVA::Gui::applyEnvironment(combo_, false, "SANDBOX");
    combo_->SetValue("LIVE(REAL)");  // text that does not change the choice
    combo_->SetSelection(0);
    EXPECT_EQ(KOVA::Gui::chosenEnvironment(combo_), "SANDBOX");
}

TEST_F(WindowParts, AfterAClosedGateTheWorkersTextIsDroppedButTheGuiThreadsTextAndTheEndStillArrive)
{
    KOVA::Gui::GuiBridge bridge;
    std::vector<std::string> seen;
    bridge.setTextSink([&](const std::vector<KOVA::Gui::HandedText>& batch) {
        for (const KOVA::Gui::HandedText& handed : batch)
            seen.push_back(handed.text);
    });
    auto text = bridge.textCallback(KOVA::Gui::HandedText::Kind::Line);
    int ended = 0;
    auto end = bridge.codeCallback([&](int code) { ended = code; });

    std::thread before([&] {
        std::string line = "queued before the close";
        text(line);
    });
    before.join();
    // From here on, text handed over by worker threads is dropped, while text handed over on the
    // GUI thread is delivered at once. The queued line is delivered first, as the check before any
    // pumping shows, and the end code still arrives.
    bridge.dropWorkerText();
    std::string stopLine = "Stopping the process....";
    text(stopLine);  // the close's own line, on this (the GUI) thread
    // Shown at once, after what was queued before it.
    EXPECT_EQ(seen, (std::vector<std::string>{"queued before the close", "Stopping the process...."}));
    std::thread after([&] {
        std::string line = "said after the close";
        text(line);
        end(-100);
    });
    after.join();
    ASSERT_TRUE(gui::pumpUntil([&] { return ended != 0; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"queued before the close", "Stopping the process...."}));
    EXPECT_EQ(ended, -100);
}

TEST_F(WindowParts, FolderNamesReachTheToolAndTheSettingsAsTheBytesTheyAre)
{
    // Each path goes into the picker through controlPath and must come back from toolPath as the
    // same bytes. Its settings text must be valid UTF-8, since sanitizing leaves it unchanged, and
    // settingsPath must turn it back into the path.
    auto* picker = KOVA::Gui::makeFolderPicker(frame_);
    const std::filesystem::path cases[] = {
        "/srv/build/bin",
        "/srv/\xEC\x97\x85\xEB\xA1\x9C\xEB\x93\x9C",  // UTF-8 Korean
        "/srv/caf\xE9/bin",                                    // Latin-1: not UTF-8
        "/srv/\xFF\xFE/\x80",
        // Characters of the private-use range U+100000..U+1000FF, in which
        // wx shows bytes that are not UTF-8: U+100041, U+1000E9, and both
        // beside a Latin-1 byte.
        "/srv/\xF4\x80\x81\x81" "dir",
        "/srv/\xF4\x80\x83\xA9",
        "/srv/caf\xE9/\xF4\x80\x81\x81\xF4\x80\x83\xA9",
    };
    for (const std::filesystem::path& path : cases) {
        SCOPED_TRACE(path.string());
        picker->SetPath(KOVA::Gui::controlPath(path));
        EXPECT_EQ(KOVA::Gui::toolPath(picker->GetPath()), path);
        const std::string saved = KOVA::Gui::settingsText(path);
        EXPECT_EQ(KOVA::Gui::sanitizeUtf8(saved), saved) << "settings text is UTF-8";
        EXPECT_EQ(KOVA::Gui::settingsPath(saved), path);
    }
    // A UTF-8 name is kept as it is in the settings file.
    EXPECT_EQ(KOVA::Gui::settingsText("/srv/\xEC\x97\x85"), "/srv/\xEC\x97\x85");
    EXPECT_EQ(KOVA::Gui::settingsText("/srv/\xF4\x80\x81\x81" "dir"), "/srv/\xF4\x80\x81\x81" "dir");
    // A character of that range typed into the picker, or handed over by the
    // folder dialog, names the folder of its UTF-8 bytes.
    picker->SetPath(wxString::FromUTF8("/srv/\xF4\x80\x81\x81" "dir"));
    EXPECT_EQ(KOVA::Gui::toolPath(picker->GetPath()), std::filesystem::path("/srv/\xF4\x80\x81\x81" "dir"));
    // Texts that are not UTF-8 show their bad bytes as U+FFFD.
    EXPECT_EQ(KOVA::Gui::toolText(KOVA::Gui::controlText("caf\xE9")), "caf\xEF\xBF\xBD");
}

TEST_F(WindowParts, TheFirstFailedCheckIsShownInAnErrorBoxAndTheOthersAreNotLookedAt)
{
    struct Case {
        const char* name;
        bool first, second;
        const char* shown;  // null: every check passes
    };
    const Case cases[] = {
        {"all pass", false, false, nullptr},
        {"second fails", false, true, "second"},
        {"both fail", true, true, "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gui::MessageBoxCatcher catcher;
        // Each pair is a failed flag and its message. Only the first failed check gives a box,
        // with caption "Error" and an error icon; a new catcher for each case keeps the boxes
        // apart.
        const bool passed = KOVA::Gui::passesChecks({{c.first, "first"}, {c.second, "second"}});
        EXPECT_EQ(passed, c.shown == nullptr);
        if (c.shown == nullptr) {
            EXPECT_TRUE(catcher.boxes().empty());
            continue;
        }
        ASSERT_EQ(catcher.boxes().size(), 1u);
        EXPECT_EQ(catcher.boxes()[0].caption, "Error");
        EXPECT_EQ(catcher.boxes()[0].message, c.shown);
        EXPECT_TRUE(catcher.boxes()[0].style & wxICON_ERROR);
    }
}

TEST_F(WindowParts, AFailedWorkFolderSetUpShowsTheReasonInAnErrorBox)
{
    gui::MessageBoxCatcher catcher;
    // prepareWorkFolders runs the given set-up. When nothing is thrown it returns true and shows
    // no box; when a filesystem error is thrown it returns false and shows one error box whose
    // text includes the failed path.
    EXPECT_TRUE(KOVA::Gui::prepareWorkFolders([] {}));
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_FALSE(KOVA::Gui::prepareWorkFolders([] {
        throw std::filesystem::filesystem_error("cannot create directory", std::filesystem::path("/x/temp"),
                                                std::make_error_code(std::errc::permission_denied));
    }));
    ASSERT_EQ(catcher.boxes().size(), 1u);
    EXPECT_EQ(catcher.boxes()[0].caption, "Error");
    EXPECT_NE(catcher.boxes()[0].message.find("/x/temp"), std::string::npos) << catcher.boxes()[0].message;
    EXPECT_TRUE(catcher.boxes()[0].style & wxICON_ERROR);
}

TEST_F(WindowParts, TheDrawnIconFilesLoadAndAMissingOneIsQuiet)
{
    // Loading an ICO file needs wx's ICO handler, which is not added by default.
    wxImage::AddHandler(new wxICOHandler);
    const std::string dir = kova_test::makeTempDir("icons");
    for (const std::string& name : {KOVA::Gui::kUploaderIconName, KOVA::Gui::kPatchMakerIconName}) {
        std::vector<KOVA::Gui::IconImage> images;
        for (int size : {16, 32, 48})
            images.push_back(KOVA::Gui::drawProgramIcon(name, size));
        const std::string file = dir + "/" + name + ".ico";
        // Icons drawn at three sizes are encoded into one ICO file, so the bundle read back must
        // hold three icons.
        kova_test::writeFile(file, KOVA::Gui::encodeIco(images));
        wxIconBundle bundle(file, wxBITMAP_TYPE_ICO);
        ASSERT_EQ(bundle.GetIconCount(), 3u) << name;
        const wxIcon icon = bundle.GetIcon(wxSize(32, 32), wxIconBundle::FALLBACK_NONE);
        ASSERT_TRUE(icon.IsOk());
        // The corner is transparent, the middle is drawn.
        wxImage image = wxBitmap(icon).ConvertToImage();
        ASSERT_TRUE(image.HasAlpha());
        EXPECT_EQ(image.GetAlpha(0, 0), 0);
        EXPECT_EQ(image.GetAlpha(16, 16), 255);
    }
    std::filesystem::remove_all(dir);

    gui::MessageBoxCatcher catcher;
    // A missing icon returns false without showing a box; the help icons are a bundle whose
    // default size is 16 by 16.
    EXPECT_FALSE(KOVA::Gui::setWindowIcon(frame_, "no_such_icon"));
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_TRUE(KOVA::Gui::helpIconBundle().IsOk());
    EXPECT_EQ(KOVA::Gui::helpIconBundle().GetDefaultSize(), wxSize(16, 16));
}

}  // namespace
