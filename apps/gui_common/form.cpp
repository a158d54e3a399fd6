/*
 * Builds the rows of both main forms. labelRow sets a label and help sign side by side, FormRows
 * stacks such rows and their controls in one vertical sizer that finish hands to the panel, and
 * addFolderPanel wraps a single folder row in a panel of its own. Checks stop at the first failure
 * with an error box. parseSwitches turns the form's strings into a char* array for the
 * configuration's parse.
 */
#include "apps/gui_common/form.h"

#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "apps/gui_common/control_text.h"
#include "apps/gui_common/icons.h"
#include "service/tool_config.h"

namespace KOVA::Gui {

namespace {

// Every row's items stand 5 pixels from their neighbours, as drawn.
constexpr int kBorder = 5;

wxBoxSizer* labelRow(wxWindow* parent, RowText text, int labelFlags, wxStaticText*& label, wxStaticBitmap*& help,
                     int helpBorder)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    label = makeLabel(parent, text.label);
    // labelFlags decides whether the label stretches: folder rows pass wxALL | wxEXPAND, setting
    // rows only wxALL.
    row->Add(label, 0, labelFlags, kBorder);
    help = makeHelp(parent, text.tip);
    // The help sign's border comes from the caller; setting rows pass kBorder, folder rows their
    // own helpBorder.
    row->Add(help, 0, wxALL, helpBorder);
    return row;
}

}  // namespace

wxStaticText* makeLabel(wxWindow* parent, const char* text)
{
    auto* label = new wxStaticText(parent, wxID_ANY, controlText(text), wxDefaultPosition, wxDefaultSize, 0);
    // Wrap(-1) turns wrapping off, so the label stays on one line.
    label->Wrap(-1);
    return label;
}

wxStaticBitmap* makeHelp(wxWindow* parent, const char* tip)
{
    auto* help = new wxStaticBitmap(parent, wxID_ANY, helpIconBundle(), wxDefaultPosition, wxDefaultSize, 0);
    help->SetToolTip(controlText(tip));
    return help;
}

wxDirPickerCtrl* makeFolderPicker(wxWindow* parent)
{
    return new wxDirPickerCtrl(parent, wxID_ANY, wxEmptyString, "Select a folder", wxDefaultPosition,
                               wxDefaultSize, wxDIRP_DIR_MUST_EXIST | wxDIRP_USE_TEXTCTRL);
}

wxComboBox* makeChoice(wxWindow* parent, const wxSize& size)
{
    return new wxComboBox(parent, wxID_ANY, "Select Value", wxDefaultPosition, size, 0, nullptr, wxCB_READONLY);
}

// column_ belongs to no window until finish gives it to the panel.
FormRows::FormRows(wxWindow* panel, int rowProportion)
    : panel_(panel), column_(new wxBoxSizer(wxVERTICAL)), rowProportion_(rowProportion)
{
}

wxDirPickerCtrl* FormRows::addFolder(RowText text, wxStaticText*& label, wxStaticBitmap*& help, int helpBorder)
{
    // The label row takes rowProportion of the column's height; the picker below keeps its natural
    // height (proportion 0).
    column_->Add(labelRow(panel_, text, wxALL | wxEXPAND, label, help, helpBorder), rowProportion_, wxEXPAND, kBorder);
    wxDirPickerCtrl* picker = makeFolderPicker(panel_);
    column_->Add(picker, 0, wxALL | wxEXPAND, kBorder);
    return picker;
}

void FormRows::addSetting(RowText text, wxStaticText*& label, wxStaticBitmap*& help, wxWindow* control,
                          int controlFlags)
{
    column_->Add(labelRow(panel_, text, wxALL, label, help, kBorder), rowProportion_, wxEXPAND, kBorder);
    column_->Add(control, 0, controlFlags, kBorder);
}

void FormRows::finish()
{
    // SetSizer makes the panel own column_; Fit then sizes the panel to the column's minimum size.
    panel_->SetSizer(column_);
    panel_->Layout();
    column_->Fit(panel_);
}

wxDirPickerCtrl* addFolderPanel(wxWindow* parent, wxSizer* column, int rowProportion, RowText text,
                                wxPanel*& panel, wxStaticText*& label, wxStaticBitmap*& help, int helpBorder)
{
    panel = new wxPanel(parent, wxID_ANY);
    FormRows rows(panel, rowProportion);
    wxDirPickerCtrl* picker = rows.addFolder(text, label, help, helpBorder);
    rows.finish();
    // Border 0, because the rows inside already carry their own 5-pixel borders.
    column->Add(panel, 0, wxALL | wxEXPAND, 0);
    return picker;
}

void beginMainForm(wxFrame* frame)
{
    frame->SetSizeHints(wxSize(640, 480), wxSize(1024, 768));
    frame->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
}

void finishMainForm(wxFrame* frame, wxSizer* column)
{
    frame->SetSizer(column);
    frame->Layout();
    frame->Centre(wxBOTH);
}

bool passesChecks(std::initializer_list<FormCheck> checks)
{
    for (const FormCheck& check : checks) {
        if (check.failed) {
            // Only the first failing check is shown; later ones are not examined.
            showErrorBox(check.message);
            return false;
        }
    }
    return true;
}

void showErrorBox(const std::string& message)
{
    wxMessageBox(controlText(message), "Error", wxICON_ERROR);
}

int parseSwitches(Service::LauncherToolConfig& config, std::vector<std::string> arguments)
{
    // arguments is a by-value copy whose strings are neither changed nor moved, so each data()
    // pointer stays valid until parse returns.
    std::vector<char*> pointers;
    pointers.reserve(arguments.size());
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    return config.parse(pointers);
}

}  // namespace KOVA::Gui
