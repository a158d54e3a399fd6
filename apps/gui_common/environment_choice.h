// The environment list of both windows and the rule that picks its entry.
//
// The form offers "DEV", "TEST", "SANDBOX" and "LIVE(REAL)"; without develop
// mode the first two are taken out before anything is chosen. The saved or
// configured environment then chooses the entry equal to it ignoring letter
// case. A name that is not offered (an old "DEV" or "TEST" without develop
// mode, an empty or unknown name) chooses "SANDBOX": never "LIVE(REAL)"
// without the user choosing it, and never no entry at all.
//
// The environment a run uses is read from the chosen entry (by its index),
// never from the box's text, so what is shown is what is used.
//
// Thread: GUI thread.
#pragma once

#include <string>
#include <vector>

class wxComboBox;

namespace KOVA::Gui {

inline const std::vector<std::string> kEnvironmentChoices = {"DEV", "TEST", "SANDBOX", "LIVE(REAL)"};
// The tool tip of the list's help sign in both forms: SANDBOX and LIVE
// upload to that environment, whose console must then set up the release.
inline constexpr const char* kEnvironmentHelpTip =
    "SANDBOX : 샌드박스 환경에 업로드 되며 샌드박스 콘솔에서 배포 설정을 해야합니다\nLIVE : 라이브 환경에 업로드 되며 라이브 콘솔에서 배포 설정을 해야합니다";
inline const std::string kFallbackEnvironment = "SANDBOX";
// The form's entry chosen at construction ("TEST").
inline constexpr int kInitialEnvironmentChoice = 1;

// The entries offered: all four in develop mode, else "SANDBOX" and
// "LIVE(REAL)".
std::vector<std::string> offeredEnvironments(bool developMode);

// Index in `offered` of the entry for `name` (see above); -1 only when
// `offered` holds neither the name nor "SANDBOX".
int chooseEnvironment(const std::vector<std::string>& offered, const std::string& name);

// Fills a read-only combo box with the form's four entries and chooses
// "TEST", as the form does when it is built.
void fillEnvironmentCombo(wxComboBox* combo);

// Trims `combo` to the offered entries, then chooses the entry for `name`.
void applyEnvironment(wxComboBox* combo, bool developMode, const std::string& name);

// The chosen entry's text; "" when nothing is chosen.
std::string chosenEnvironment(const wxComboBox* combo);

}  // namespace KOVA::Gui
