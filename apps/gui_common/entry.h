// The start of a windowed program, before and inside wx's own start.
//
// main() of a windowed program reads
//
//   int main(int argc, char** argv)
//   {
//       KOVA::Gui::prepareWindowedEntry();
//       return wxEntry(argc, argv);
//   }
//
// with the application class registered by wxIMPLEMENT_APP_NO_MAIN.
// prepareWindowedEntry puts the process in the UTF-8 C locale (once, on the
// main thread, before wx or any worker thread starts), switches wx's
// assertion dialogs off and sets wx's log level to informational.
//
// Both application classes are a MainWindowApp: it adds the develop-mode
// switch ("-d", "--dev") to wx's command line, and its start opens the main
// window (openMainWindow). Before it builds the window, the window's
// configuration is made once on its own: it creates the work folders beside
// the executable, and one that cannot be created shows an "Error" box with
// the reason, and the program ends with a non-zero status instead of
// crashing.
//
// Thread: main thread (GUI thread) only.
#pragma once

#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/cmdline.h>

namespace KOVA::Gui {

void prepareWindowedEntry();

void addDevelopSwitch(wxCmdLineParser& parser);
bool developSwitchFound(const wxCmdLineParser& parser);

// Runs `makeFolders` (which builds a configuration, creating the work
// folders). When it throws, shows the reason in an "Error" box and returns
// false; OnInit then returns false and wxEntry a non-zero status.
bool prepareWorkFolders(const std::function<void()>& makeFolders);

// Makes the work folders of `Config`, then creates, shows and fills the
// main window `Frame`. Null, after the "Error" box, when the folders cannot
// be made.
template <class Frame, class Config>
Frame* openMainWindow(bool developMode)
{
    if (!prepareWorkFolders([] { Config folders; }))
        return nullptr;
    auto* frame = new Frame;
    frame->Show(true);
    frame->InitControls(developMode);
    return frame;
}

// The application class of a windowed program whose main window is `Frame`
// over a configuration `Config`.
template <class Frame, class Config>
class MainWindowApp : public wxApp {
public:
    bool OnInit() override { return wxApp::OnInit() && openMainWindow<Frame, Config>(developMode_) != nullptr; }

    void OnInitCmdLine(wxCmdLineParser& parser) override
    {
        wxApp::OnInitCmdLine(parser);
        addDevelopSwitch(parser);
    }

    bool OnCmdLineParsed(wxCmdLineParser& parser) override
    {
        if (!wxApp::OnCmdLineParsed(parser))
            return false;
        developMode_ = developSwitchFound(parser);
        return true;
    }

    bool developMode() const { return developMode_; }

private:
    bool developMode_ = false;
};

}  // namespace KOVA::Gui
