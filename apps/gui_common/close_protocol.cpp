/*
 * Decides a window's close against its running job; closing_ only ever turns true, once a vetoable
 * close waits.
 */
#include "apps/gui_common/close_protocol.h"

namespace KOVA::Gui {

CloseWhileRunning::Action CloseWhileRunning::closeRequested(bool running, bool canVeto)
{
    // A repeated close is vetoed, unless it cannot be.
    if (closing_)
        return canVeto ? Action::Ignore : Action::Destroy;
    if (!running || !canVeto)
        return Action::Destroy;
    closing_ = true;
    return Action::WaitForJob;
}

bool CloseWhileRunning::finished()
{
    return closing_;
}

}  // namespace KOVA::Gui
