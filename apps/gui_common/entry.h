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
// The application's OnInitCmdLine adds the develop-mode switch ("-d",
// "--dev") with addDevelopSwitch; OnCmdLineParsed reads it with
// developSwitchFound. Before it builds its window, OnInit calls
// prepareWorkFolders: the window's configuration creates work folders beside
// the executable, and one that cannot be created shows an "Error" box with
// the reason, and the program ends with a non-zero status instead of
// crashing.
//
// Thread: main thread (GUI thread) only.
#pragma once

#include <functional>
#include <string>

class wxCmdLineParser;

namespace KOVA::Gui {

void prepareWindowedEntry();

void addDevelopSwitch(wxCmdLineParser& parser);
bool developSwitchFound(const wxCmdLineParser& parser);

// Runs `makeFolders` (which builds a configuration, creating the work
// folders). When it throws, shows the reason in an "Error" box and returns
// false; OnInit then returns false and wxEntry a non-zero status.
bool prepareWorkFolders(const std::function<void()>& makeFolders);

// A message box captioned "Error" with the error icon, no parent.
void showErrorBox(const std::string& message);

}  // namespace KOVA::Gui
