/*
 * Writes stamped log lines and raw tool output at the end of a wx text control. Lines go through
 * formatLogLine with their invalid bytes replaced. Raw chunks pass through joiner_, which holds
 * back a character cut off at a chunk's end until the next chunk. appendBatch builds all its text
 * first and then appends it once.
 */
#include "apps/gui_common/log_view.h"

#include <wx/textctrl.h>

#include "apps/gui_common/control_text.h"
#include "service/launcher_tool.h"

namespace KOVA::Gui {

std::string formatLogLine(std::string_view stamp, std::string_view text, LineBreak lineBreak)
{
    std::string line;
    // The extra 2 bytes are the blank and the one line break.
    line.reserve(stamp.size() + text.size() + 2);
    if (lineBreak == LineBreak::Before)
        line += '\n';
    line.append(stamp);
    line += ' ';
    line.append(text);
    if (lineBreak == LineBreak::After)
        line += '\n';
    return line;
}

LogView::LogView(wxTextCtrl* control, LineBreak lineBreak) : control_(control), lineBreak_(lineBreak) {}

void LogView::appendLine(std::string_view text)
{
    appendAtEnd(formatLogLine(Service::getLocalTimeText(), sanitizeUtf8(text), lineBreak_));
}

void LogView::appendOutput(std::string_view chunk)
{
    appendAtEnd(joiner_.take(chunk));
}

void LogView::appendBatch(const std::vector<HandedText>& batch)
{
    // A single stamp, taken once, serves every line of the batch.
    const std::string stamp = Service::getLocalTimeText();
    std::string text;
    for (const HandedText& handed : batch) {
        if (handed.kind == HandedText::Kind::Line)
            text += formatLogLine(stamp, sanitizeUtf8(handed.text), lineBreak_);
        else
            text += joiner_.take(handed.text);
    }
    appendAtEnd(text);
}

void LogView::clear()
{
    // The replacement character flush returns is dropped: the unfinished bytes go with the cleared
    // text.
    joiner_.flush();
    control_->Clear();
}

std::string LogView::text() const
{
    return toolText(control_->GetValue());
}

void LogView::appendAtEnd(const std::string& utf8)
{
    // When the joiner holds back a whole chunk, the result is empty and the control is not
    // touched.
    if (utf8.empty())
        return;
    // AppendText writes at the end and leaves the insertion point there,
    // whatever it was before.
    control_->AppendText(controlText(utf8));
}

}  // namespace KOVA::Gui
