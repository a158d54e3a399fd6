/*
 * Builds and reads the environment combo box. offeredEnvironments narrows the fixed list by
 * develop mode, and chooseEnvironment matches a name ignoring case, falling back to SANDBOX.
 * fillEnvironmentCombo loads all four entries, and applyEnvironment later deletes the entries not
 * offered before matching against what is left. chosenEnvironment reads the selection by its
 * index.
 */
#include "apps/gui_common/environment_choice.h"

#include <algorithm>

#include <wx/combobox.h>

#include "apps/gui_common/control_text.h"

namespace KOVA::Gui {
namespace {

std::string upper(std::string text)
{
    // ASCII-only upper-casing; other bytes, including UTF-8 ones, pass unchanged, so "live(real)"
    // matches "LIVE(REAL)".
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return text;
}

int indexOf(const std::vector<std::string>& offered, const std::string& name)
{
    const std::string wanted = upper(name);
    for (std::size_t i = 0; i < offered.size(); ++i) {
        if (upper(offered[i]) == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::vector<std::string> offeredEnvironments(bool developMode)
{
    if (developMode)
        return kEnvironmentChoices;
    // Skips the first two entries (DEV, TEST), leaving SANDBOX and LIVE(REAL).
    return {kEnvironmentChoices.begin() + 2, kEnvironmentChoices.end()};
}

int chooseEnvironment(const std::vector<std::string>& offered, const std::string& name)
{
    // An empty name goes straight to the fallback; "dev" against {SANDBOX, LIVE(REAL)} gives -1,
    // then SANDBOX at index 0.
    const int index = name.empty() ? -1 : indexOf(offered, name);
    return index >= 0 ? index : indexOf(offered, kFallbackEnvironment);
}

void fillEnvironmentCombo(wxComboBox* combo)
{
    for (const std::string& entry : kEnvironmentChoices)
        combo->Append(controlText(entry));
    combo->SetSelection(kInitialEnvironmentChoice);
}

void applyEnvironment(wxComboBox* combo, bool developMode, const std::string& name)
{
    const std::vector<std::string> offered = offeredEnvironments(developMode);
    // Take out every entry that is not offered, whatever the box held.
    for (int i = static_cast<int>(combo->GetCount()) - 1; i >= 0; --i) {
        const std::string entry = toolText(combo->GetString(static_cast<unsigned>(i)));
        // Exact, case-sensitive comparison against the offered spellings.
        if (std::find(offered.begin(), offered.end(), entry) == offered.end())
            combo->Delete(static_cast<unsigned>(i));
    }
    std::vector<std::string> shown;
    for (unsigned i = 0; i < combo->GetCount(); ++i)
        shown.push_back(toolText(combo->GetString(i)));
    // Matched against the entries the box still holds, so the index fits the box; -1 leaves the
    // selection unchanged.
    const int index = chooseEnvironment(shown, name);
    if (index >= 0)
        combo->SetSelection(index);
}

std::string chosenEnvironment(const wxComboBox* combo)
{
    const int index = combo->GetSelection();
    if (index == wxNOT_FOUND)
        return {};
    return toolText(combo->GetString(static_cast<unsigned>(index)));
}

}  // namespace KOVA::Gui
