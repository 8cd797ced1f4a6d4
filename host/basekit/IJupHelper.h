#pragma once

namespace ZefUtils {

// Hardware facts of the machine.
class IJupHelper {
public:
    virtual ~IJupHelper() = default;
};

}  // namespace ZefUtils
