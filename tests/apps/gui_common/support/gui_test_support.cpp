/*
 * Starts one private Xvfb display and wx's GUI per test program and tears both down through a
 * gtest global environment once every test has run; every other helper here needs startGui() to
 * have run first, since the pump functions use the loop kept in state() without checking it. Tests
 * then drive the controls by setting a value and sending the command event the control itself
 * would send. A wxModalDialogHook catches message boxes so that none blocks a test. Results are
 * read back as UTF-8, and fontconfig is asked which characters would draw as boxes.
 */
#include "apps/gui_common/support/gui_test_support.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/filepicker.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/strconv.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include "support/x11_windows.h"
#include "support/xvfb_display.h"


namespace kova_test::gui {
namespace {

class TestApp : public wxApp {
public:
    // Returns true without making a window, so wx starts with no top-level window and each test
    // builds its own.
    bool OnInit() override { return true; }
};

// Lives until the tests have run; the display outlives wx's connection to it.
struct GuiState {
    // Created before wx starts, and reset only after wxEntryCleanup in TearDown.
    std::unique_ptr<XvfbDisplay> display;
    // Pumped by hand through pumpPending and pumpUntil; MainLoop is never entered.
    std::unique_ptr<wxGUIEventLoop> loop;
    // Makes `loop` the active loop while it lives, so queued calls and idle work have a loop to
    // run in; reset before `loop`.
    std::unique_ptr<wxEventLoopActivator> active;
};

// A function-local static, so it is built on first use from any test or from TearDown.
GuiState& state()
{
    static GuiState s;
    return s;
}

// Closes wx and stops the test's Xvfb once every test has run, so no server
// is left behind when the program ends.
class GuiEnvironment : public testing::Environment {
public:
    void TearDown() override
    {
        GuiState& s = state();
        // startGui never ran, so there is nothing to close.
        if (!s.loop)
            return;
        // Copied first, because Destroy() can take a window out of wxTopLevelWindows while the
        // list is being walked.
        std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
        for (wxWindow* window : windows)
            window->Destroy();
        // Destroy() only schedules deletion; the idle handling in pumpPending deletes the windows
        // before wxEntryCleanup shuts wx down.
        pumpPending();
        s.active.reset();
        s.loop.reset();
        wxEntryCleanup();
        s.display.reset();
    }
};

// Registered during static initialisation, so gtest owns the environment and calls TearDown after
// the last test.
const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Handles the event at once on this thread, going through the control's own handlers and then its
// parents', as a user's action would; `intValue` is what handlers read with GetInt.
void sendCommand(wxWindow* control, wxEventType type, int intValue)
{
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(intValue);
    control->ProcessWindowEvent(event);
}

}  // namespace

void startGui()
{
    GuiState& s = state();
    // A second call keeps the first display and loop.
    if (s.loop)
        return;
    s.display = std::make_unique<XvfbDisplay>();
    // Static, so the argument array stays valid for the rest of the program.
    static int argc = 1;
    static char name[] = "kova-gui-test";
    static char* argv[] = {name, nullptr};
    // wx takes the application object, which has to be set before wxEntryStart.
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv))
        throw std::runtime_error("wx could not start on " + s.display->name());
    if (!wxTheApp->CallOnInit())
        throw std::runtime_error("the test application did not start");
    s.loop = std::make_unique<wxGUIEventLoop>();
    s.active = std::make_unique<wxEventLoopActivator>(s.loop.get());
}

std::string displayName()
{
    return state().display ? state().display->name() : std::string();
}

void pumpPending()
{
    wxGUIEventLoop& loop = *state().loop;
    // Each round dispatches native events, then queued events and CallAfter calls, then idle work,
    // and it stops at the first round in which none of these did anything. The cap of 100 rounds
    // ends the loop when handlers keep posting new work.
    for (int round = 0; round < 100; ++round) {
        bool any = false;
        while (loop.Pending()) {
            loop.Dispatch();
            any = true;
        }
        if (wxTheApp->HasPendingEvents()) {
            wxTheApp->ProcessPendingEvents();
            any = true;
        }
        // Idle handling deletes windows whose Destroy() was called.
        any = wxTheApp->ProcessIdle() || any;
        if (!any)
            break;
    }
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // `done` is tested before the deadline, so a condition that holds when time runs out still
    // returns true.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pumpPending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Waits up to 5 ms for a native event, so the loop sleeps instead of spinning between
        // checks.
        state().loop->DispatchTimeout(5);
    }
}

MessageBoxCatcher::MessageBoxCatcher()
{
    Register();
}

MessageBoxCatcher::~MessageBoxCatcher()
{
    Unregister();
}

// Any result other than wxID_NONE makes wx skip showing the dialog and return that result from
// ShowModal, so the code under test sees OK. A dialog that is not a message dialog is recorded
// with its caption only and style 0.
int MessageBoxCatcher::Enter(wxDialog* dialog)
{
    CapturedBox box;
    box.caption = dialog->GetTitle().utf8_string();
    if (auto* message = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        box.message = message->GetMessage().utf8_string();
        box.style = message->GetMessageDialogStyle();
    }
    boxes_.push_back(box);
    return wxID_OK;
}

// Nothing to undo, since the dialog was never shown.
void MessageBoxCatcher::Exit(wxDialog*) {}

void pressButton(wxButton* button)
{
    sendCommand(button, wxEVT_BUTTON, 0);
}

// SetValue sends no event, so the event is sent by hand, with 1 or 0 as its int.
void setChecked(wxCheckBox* box, bool checked)
{
    box->SetValue(checked);
    sendCommand(box, wxEVT_CHECKBOX, checked ? 1 : 0);
}

// The same for a combo box: the index is the event's int, which handlers read as the selection.
void chooseEntry(wxComboBox* combo, int index)
{
    combo->SetSelection(index);
    sendCommand(combo, wxEVT_COMBOBOX, index);
}

// No command is sent here, because wxTextCtrl::SetValue raises wxEVT_TEXT itself.
void setText(wxTextCtrl* text, const std::string& utf8)
{
    text->SetValue(wxString::FromUTF8(utf8));
}

void setFolder(wxDirPickerCtrl* picker, const std::string& utf8)
{
    picker->SetPath(wxString::FromUTF8(utf8));
}

void chooseFolder(wxDirPickerCtrl* picker, const std::filesystem::path& folder)
{
    // wxConvFileName converts the path's bytes as wx converts file names, so bytes that are not
    // UTF-8 reach the picker.
    picker->SetPath(wxString(folder.c_str(), *wxConvFileName));
}

// The string is shared with the handler, so it outlives the control. It starts with the control's
// current text and is updated on every change; Skip() lets the control's other handlers run too.
LastText::LastText(wxTextCtrl* control) : last_(std::make_shared<std::string>(control->GetValue().utf8_string()))
{
    control->Bind(wxEVT_TEXT, [last = last_, control](wxCommandEvent& event) {
        *last = control->GetValue().utf8_string();
        event.Skip();
    });
}

nlohmann::json heldAnswer(const std::string& path)
{
    // The stand-in's longest delay: an hour, ended early by the test.
    return {{"path", path}, {"delayMs", 3600000}};
}

namespace {

// Depth-first and in creation order, so a child's nested texts come before its next sibling's. A
// static bitmap counts only when it has a tool tip.
void collectTexts(wxWindow* parent, FormTexts& texts)
{
    for (wxWindow* child : parent->GetChildren()) {
        if (dynamic_cast<wxStaticText*>(child) != nullptr)
            texts.labels.push_back(child->GetLabel().utf8_string());
        if (dynamic_cast<wxStaticBitmap*>(child) != nullptr && child->GetToolTip() != nullptr)
            texts.tips.push_back(child->GetToolTip()->GetTip().utf8_string());
        collectTexts(child, texts);
    }
}

}  // namespace

FormTexts formTextsOf(wxWindow* form)
{
    FormTexts texts;
    collectTexts(form, texts);
    return texts;
}

std::u32string charactersWithoutGlyphs(const std::string& utf8, const std::string& family)
{
    const std::wstring text = wxString::FromUTF8(utf8).ToStdWstring();  // UTF-32 on Linux
    // A fresh fontconfig configuration for each call, destroyed at the end.
    FcConfig* config = FcInitLoadConfigAndFonts();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    // The same substitutions a font request goes through, so matching falls back the way the
    // toolkit's drawing does.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcCharSet* coverage = nullptr;
    FcResult result = FcResultMatch;
    // With trimming, the fonts that add coverage, best first, and the union
    // of what they cover: the fallback the toolkit draws text with.
    FcFontSet* fonts = FcFontSort(config, pattern, FcTrue, &coverage, &result);
    std::u32string missing;
    for (const wchar_t c : text) {
        const auto character = static_cast<char32_t>(c);
        // Control characters and repeats are skipped, so each missing character appears once, in
        // order of first use: "xyx" with x uncovered gives "x".
        if (character < 0x20 || missing.find(character) != std::u32string::npos)
            continue;
        // With no coverage at all, every character counts as missing.
        if (coverage == nullptr || !FcCharSetHasChar(coverage, character))
            missing += character;
    }
    if (fonts != nullptr)
        FcFontSetDestroy(fonts);
    if (coverage != nullptr)
        FcCharSetDestroy(coverage);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return missing;
}

std::string textOf(const wxTextCtrl* text)
{
    return text->GetValue().utf8_string();
}

std::string labelOf(const wxButton* button)
{
    return button->GetLabel().utf8_string();
}

std::vector<std::string> entriesOf(const wxComboBox* combo)
{
    std::vector<std::string> entries;
    for (unsigned i = 0; i < combo->GetCount(); ++i)
        entries.push_back(combo->GetString(i).utf8_string());
    return entries;
}

std::string chosenOf(const wxComboBox* combo)
{
    const int index = combo->GetSelection();
    // wxNOT_FOUND, meaning nothing is chosen, gives "".
    return index == wxNOT_FOUND ? std::string() : combo->GetString(static_cast<unsigned>(index)).utf8_string();
}

bool closeAndWait(wxWindow* window, std::chrono::milliseconds limit)
{
    auto destroyed = std::make_shared<bool>(false);
    // The object is checked because destroy events of the window's children can also reach this
    // handler; the flag is shared so that it outlives the handler, which goes with the window.
    window->Bind(wxEVT_DESTROY, [destroyed, window](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == window)
            *destroyed = true;
        event.Skip();
    });
    // A close handler may veto the close; the window then stays and the call returns false when
    // `limit` passes.
    window->Close();
    return pumpUntil([destroyed] { return *destroyed; }, limit);
}

bool waitForWindowOf(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool found = false;
    // Checks every 20 ms. The window test comes before the deadline test, so one check is made
    // even with a zero limit, and a window found on the last try counts.
    while (!(found = !closableWindowsOf(pid).empty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return found;
}

}  // namespace kova_test::gui
