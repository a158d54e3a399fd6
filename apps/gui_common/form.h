// The form kit of both main windows: how a row of a form is made and laid
// out, how a form's fields are checked, and how the form becomes the tool's
// switches.
//
// A form is a column of rows. A folder row is a label with its help sign
// (a "?" whose tool tip explains the row) and, below them, a folder picker:
// a text field with a Browse button that chooses an existing folder. A
// setting row is the same label and help sign above any other control.
// Both windows build every row here, so they look and behave alike; what
// differs (the proportions and borders the two forms were drawn with) is
// passed in.
//
// Checks run in the order given; the first that fails shows its message in
// a box captioned "Error" with the error icon, and the form is not used.
//
// Thread: GUI thread.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <wx/gdicmn.h>

class wxBoxSizer;
class wxComboBox;
class wxDirPickerCtrl;
class wxFrame;
class wxPanel;
class wxSizer;
class wxStaticBitmap;
class wxStaticText;
class wxWindow;

namespace KOVA::Service {
struct LauncherToolConfig;
}

namespace KOVA::Gui {

// The texts of one row: its label and the tool tip of its help sign (UTF-8).
struct RowText {
    const char* label;
    const char* tip;
};

// A static text, not wrapped.
wxStaticText* makeLabel(wxWindow* parent, const char* text);
// The 16 by 16 help sign with `tip` as its tool tip.
wxStaticBitmap* makeHelp(wxWindow* parent, const char* tip);
// A folder picker with a text field; its dialog takes only an existing
// folder. Starts empty.
wxDirPickerCtrl* makeFolderPicker(wxWindow* parent);
// A read-only combo box showing "Select Value" until an entry is chosen.
wxComboBox* makeChoice(wxWindow* parent, const wxSize& size);

// The rows of one panel, top to bottom in a vertical sizer.
class FormRows {
public:
    // Each label row takes `rowProportion` of the column's height.
    FormRows(wxWindow* panel, int rowProportion);

    // A folder row; `label`, `help` and the returned picker belong to the
    // panel. The help sign has a border of `helpBorder` pixels.
    wxDirPickerCtrl* addFolder(RowText text, wxStaticText*& label, wxStaticBitmap*& help, int helpBorder);
    // A setting row whose control (a child of the panel) is added with
    // `controlFlags` and a border of 5.
    void addSetting(RowText text, wxStaticText*& label, wxStaticBitmap*& help, wxWindow* control,
                    int controlFlags);

    // For rows of a shape of their own.
    wxBoxSizer* column() const { return column_; }

    // Gives the panel its sizer, lays it out and fits it; after the last row.
    void finish();

private:
    wxWindow* panel_;
    wxBoxSizer* column_;
    int rowProportion_;
};

// A panel of its own on `parent` holding one folder row, added to `column`
// across its width.
wxDirPickerCtrl* addFolderPanel(wxWindow* parent, wxSizer* column, int rowProportion, RowText text,
                                wxPanel*& panel, wxStaticText*& label, wxStaticBitmap*& help, int helpBorder);

// What a main window's form is before and after its rows: between 640 by
// 480 and 1024 by 768, in the menu colour; at the end laid out and centred.
void beginMainForm(wxFrame* frame);
void finishMainForm(wxFrame* frame, wxSizer* column);

// One check of a form: `failed` with the message a user reads.
struct FormCheck {
    bool failed;
    const char* message;
};

// True when no check failed; else the first failure's message is shown in
// an "Error" box and false returned.
bool passesChecks(std::initializer_list<FormCheck> checks);

// A box captioned "Error" with the error icon and no parent; `message` is
// UTF-8 (bytes that are not show as U+FFFD).
void showErrorBox(const std::string& message);

// Hands `arguments` (the form's switches, without a program name) to the
// configuration's parse; returns its code.
int parseSwitches(Service::LauncherToolConfig& config, std::vector<std::string> arguments);

}  // namespace KOVA::Gui
