// LogView: writes a tool's log lines and raw output into a window's log
// control.
//
// Everything is appended at the end of the control, wherever the user has
// put the insertion point or selected text. A log line carries the local
// time stamp ("%y-%m-%dT%H:%M:%S") and a blank before its text, and its line
// break either before it (the uploader's window) or after it (the patch
// maker's). Raw output goes in unchanged, without stamp or break; a character
// whose bytes arrive in two output chunks is joined. Bytes that are not UTF-8
// show as U+FFFD.
//
// Thread: GUI thread only (the window calls it from its handlers and with
// the batches of GuiBridge). The control must outlive the view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/gui_common/gui_bridge.h"
#include "apps/gui_common/text_decode.h"

class wxTextCtrl;

namespace KOVA::Gui {

enum class LineBreak {
    Before,  // "\n<stamp> <text>"
    After,   // "<stamp> <text>\n"
};

class LogView {
public:
    LogView(wxTextCtrl* control, LineBreak lineBreak);

    // One stamped line.
    void appendLine(std::string_view text);
    // Raw text, joined with what earlier chunks left unfinished.
    void appendOutput(std::string_view chunk);
    // A batch of what a job handed over, in its order, in one append: each
    // line as appendLine writes it (all stamped with the time of the
    // batch), each chunk as appendOutput does.
    void appendBatch(const std::vector<HandedText>& batch);
    // Empties the control and forgets any unfinished character.
    void clear();

    // The whole text of the control as UTF-8.
    std::string text() const;

private:
    void appendAtEnd(const std::string& utf8);

    wxTextCtrl* control_;
    LineBreak lineBreak_;
    Utf8Joiner joiner_;
};

// The line a LogView writes for `text` at the time `stamp`.
std::string formatLogLine(std::string_view stamp, std::string_view text, LineBreak lineBreak);

}  // namespace KOVA::Gui
