// Fuzz target: the file server's reply to an upload. Whatever the body, the answer is a file id
// of hex digits or nothing, and an id that comes out goes back in unchanged.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzCheck.h"
#include "host/filetransfer/FileUploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string id = FileUploader::fileIdOfReply(body);
    FUZZ_CHECK(id.size() <= 256);
    for (char c : id) FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(c)));
    if (!id.empty()) FUZZ_CHECK(FileUploader::fileIdOfReply("{\"fileid\":\"" + id + "\"}") == id);
    return 0;
}
