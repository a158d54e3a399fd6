#include "apps/gui_common/entry.h"

#include <clocale>
#include <exception>

#include <wx/cmdline.h>
#include <wx/debug.h>
#include <wx/log.h>

#include "apps/gui_common/form.h"

namespace KOVA::Gui {

void prepareWindowedEntry()
{
    // Narrow text is UTF-8 throughout: wx's C-library conversion of control
    // texts and the file-system path conversions depend on it. The tool's
    // first construction sets the same locale again.
    std::setlocale(LC_ALL, "C.UTF-8");
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
}

void addDevelopSwitch(wxCmdLineParser& parser)
{
    static const wxCmdLineEntryDesc entries[] = {
        {wxCMD_LINE_SWITCH, "d", "dev", "develop mode", wxCMD_LINE_VAL_NONE, wxCMD_LINE_PARAM_OPTIONAL},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetDesc(entries);
}

bool developSwitchFound(const wxCmdLineParser& parser)
{
    return parser.Found("dev");
}

bool prepareWorkFolders(const std::function<void()>& makeFolders)
{
    try {
        makeFolders();
        return true;
    } catch (const std::exception& e) {
        showErrorBox(std::string("The work folders could not be created: ") + e.what());
        return false;
    }
}

}  // namespace KOVA::Gui
