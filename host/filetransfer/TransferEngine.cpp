#include "host/filetransfer/TransferEngine.h"

namespace FileTransfer {

TransferEngine& TransferEngine::instance() {
    // Never destroyed: transfers may still be stopped from static destructors at exit.
    static TransferEngine* engine = new TransferEngine();
    return *engine;
}

TransferEngine::TransferEngine() : runner_("FerryTransfer"), callbacks_("FerryCallback") {}

}  // namespace FileTransfer
