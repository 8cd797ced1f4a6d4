// Schema set-up. The generated code of protobuf 3.21 has no per-file set-up function of its
// own; the module's load sequence calls this one last, so the runtime version check and the
// default instances are done before any other thread reads a message.
#pragma once

namespace ZefData {

// Checks that the protobuf runtime suits the generated code (fatal when it does not) and makes
// sure the default instance of every message exists, in declaration order. Idempotent and
// thread-safe: only the first call does anything. The default instances belong to the protobuf
// runtime and are freed by its own shutdown.
void protobuf_AddDesc_ZefData_2eproto();

}  // namespace ZefData
