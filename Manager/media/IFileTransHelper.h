#pragma once

namespace ZefCore {

// Image upload and download.
class IFileTransHelper {
public:
    virtual ~IFileTransHelper() = default;
};

}  // namespace ZefCore
