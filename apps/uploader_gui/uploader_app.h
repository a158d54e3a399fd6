// KovaLauncherFileUploader: the uploader's wx application. It reads the
// develop-mode switch ("-d", "--dev"), makes sure the work folders beside
// the executable exist (an "Error" box and a non-zero exit when they cannot
// be made), then shows the main window.
//
// Thread: GUI thread (wx calls these during wxEntry).
#pragma once

#include <wx/app.h>

namespace KOVA::UploaderGui {

class KovaLauncherFileUploader : public wxApp {
public:
    ~KovaLauncherFileUploader() override;
    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    bool developMode() const { return developMode_; }

private:
    bool developMode_ = false;
};

}  // namespace KOVA::UploaderGui
