// Test support for the windows: wx's GUI on a private Xvfb display, the
// event loop pumped by the test, message boxes caught with their caption and
// text, controls set and pressed as a user would, and closing the window of
// a program run as a child process.
//
// startGui() starts, once per test program, an Xvfb server of the test's own
// (DISPLAY need not be set) and wx's GUI with a bare application object; both
// stay until the program exits. Tests then build the real window classes
// in-process and drive them with the helpers below. wx calls made from
// worker threads (CallAfter) only run while the test pumps the loop.
//
// Thread: the test's main thread only (it is wx's GUI thread).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <wx/modalhook.h>

#include "support/x11_windows.h"

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxDirPickerCtrl;
class wxTextCtrl;
class wxWindow;

namespace kova_test::gui {

// Starts Xvfb and wx once; later calls do nothing. Throws
// std::runtime_error when either cannot start.
void startGui();

// The display name startGui() chose (":N").
std::string displayName();

// Handles pending GUI events, queued calls and idle work (deferred window
// deletion included) until `done` is true or `limit` has passed. Returns
// done(). The limit only guards against a hang; tests never measure time.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
// Handles whatever is pending now.
void pumpPending();

// A message box shown while it lives is not shown: its caption, text and
// style are recorded and it is answered with OK at once.
struct CapturedBox {
    std::string caption;
    std::string message;
    long style = 0;
};

class MessageBoxCatcher : public wxModalDialogHook {
public:
    MessageBoxCatcher();
    ~MessageBoxCatcher() override;

    const std::vector<CapturedBox>& boxes() const { return boxes_; }
    void clear() { boxes_.clear(); }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<CapturedBox> boxes_;
};

// What a user does, through the controls' own events.
void pressButton(wxButton* button);
void setChecked(wxCheckBox* box, bool checked);
void chooseEntry(wxComboBox* combo, int index);
void setText(wxTextCtrl* text, const std::string& utf8);
void setFolder(wxDirPickerCtrl* picker, const std::string& utf8);

// A folder as the folder dialog hands it to the picker: its bytes through
// wx's file-name conversion, so a name that is not UTF-8 arrives too.
void chooseFolder(wxDirPickerCtrl* picker, const std::filesystem::path& folder);

std::string textOf(const wxTextCtrl* text);
std::string labelOf(const wxButton* button);
std::vector<std::string> entriesOf(const wxComboBox* combo);
// The chosen entry's text, "" when none is chosen.
std::string chosenOf(const wxComboBox* combo);

// What a text control showed last, kept at its every change (wxEVT_TEXT),
// so that a test can still read it after the control has gone with its
// window.
class LastText {
public:
    explicit LastText(wxTextCtrl* control);
    const std::string& text() const { return *last_; }

private:
    std::shared_ptr<std::string> last_;
};

// A stand-in override (tools/launcher-standin/README.md) that holds every
// answer of `path` (a pattern) back until the test lets it go
// (StandinProcess::letDelayedAnswersGo). A job waiting for such an answer is
// surely still running while the test looks, however slow the machine; the
// client's own time-out is the only other end of the wait.
nlohmann::json heldAnswer(const std::string& path);

// The texts a form shows, in creation order: its static texts' labels and
// the tool tips of its help signs (static bitmaps).
struct FormTexts {
    std::vector<std::string> labels;
    std::vector<std::string> tips;
};
FormTexts formTextsOf(wxWindow* form);

// The characters of `utf8` (control characters aside) that no font of this
// machine can draw when text is set in `family`, fallback fonts included, as
// fontconfig (which the toolkit asks) sees them: what a window would show as
// boxes.
std::u32string charactersWithoutGlyphs(const std::string& utf8, const std::string& family);

// Asks the window to close as the window manager's close button does, and
// handles events until the window has been destroyed or `limit` has passed.
// Returns whether it was destroyed.
bool closeAndWait(wxWindow* window, std::chrono::milliseconds limit = std::chrono::seconds(60));

// For a program started as a child on the test's display: waits until it
// shows a window that takes the window manager's close request (found by
// _NET_WM_PID). Returns false when none appeared within `limit`. The close
// request itself and the windows' titles: support/x11_windows.h.
bool waitForWindowOf(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));
using kova_test::sendCloseRequest;
using kova_test::windowTitlesOf;

}  // namespace kova_test::gui
