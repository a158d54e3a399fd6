/*
 * Defines the shared cancel flag; cancelUpload only sets it, never clears it.
 */
#include "service/upload_cancel.h"

namespace KOVA::Service {

std::atomic<bool> uploadCancelFlag{false};

int cancelUpload() {
    uploadCancelFlag = true;
    return 0;
}

}  // namespace KOVA::Service
