#pragma once

#include <string>

namespace ZefUtils {

// Hardware helper: two optional identifying values of the machine's vendor set-up.
class IJupHelper {
public:
    virtual ~IJupHelper() = default;
    virtual bool getFirstValue(std::string& value) = 0;
    virtual bool getSecondValue(std::string& value) = 0;
};

}  // namespace ZefUtils
