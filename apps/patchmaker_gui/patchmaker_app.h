// SkyHarborLauncherPatchFileMaker: the patch-file maker's application.
//
// Takes the develop-mode switch ("-d", "--dev"), opens the main window and
// fills it. When a default work folder cannot be created the window cannot
// exist: the reason is shown in an "Error" box and the start fails, so the
// program exits non-zero.
#pragma once

#include <wx/app.h>
#include <wx/cmdline.h>

namespace KOVA::PatchMakerGui {

class AppFrame;

class SkyHarborLauncherPatchFileMaker : public wxApp {
public:
    ~SkyHarborLauncherPatchFileMaker() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    bool isDevelopMode() const { return developMode; }

private:
    bool developMode = false;
};

// Creates, shows and fills the main window. Returns null after showing the
// "Error" box when the window cannot be made.
AppFrame* openMainWindow(bool developMode);

}  // namespace KOVA::PatchMakerGui
