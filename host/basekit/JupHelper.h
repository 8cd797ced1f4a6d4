#pragma once

#include <mutex>
#include <string>

#include "host/basekit/IJupHelper.h"

namespace ZefUtils {

// Holds the values the host was given; a value that was never set is absent.
class JupHelper : public IJupHelper {
public:
    bool getFirstValue(std::string& value) override;
    bool getSecondValue(std::string& value) override;
    void setValues(const std::string& first, const std::string& second);

private:
    std::mutex mutex_;
    std::string first_;
    std::string second_;
};

}  // namespace ZefUtils
