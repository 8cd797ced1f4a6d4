// Compiled into every test program that links the module statically (not through the support
// library, so that it is always linked): such a program must never load libhubaddon.so as well,
// or a look-up of a module key made without a test host of its own would load the real library
// from next to the program and bring in a second, registered copy of every manager for the rest
// of the process. The registry's default module folder is therefore one no file can be in.
#include "host/linkhub/ObjBase.h"

namespace {

[[maybe_unused]] const bool guarded = [] {
    // A folder below a file that is no folder: nothing is ever found there.
    Framework::GetObjBase()->setDefaultModuleFolder("/dev/null/no-modules-in-this-program");
    return true;
}();

}  // namespace
