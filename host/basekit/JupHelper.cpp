/*
 * Two strings share one mutex, and getters copy them out under it.
 */
#include "host/basekit/JupHelper.h"

namespace ZefUtils {

bool JupHelper::getFirstValue(std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty means absent; the caller's string stays untouched.
    if (first_.empty()) return false;
    value = first_;
    return true;
}

bool JupHelper::getSecondValue(std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (second_.empty()) return false;
    value = second_;
    return true;
}

void JupHelper::setValues(const std::string& first, const std::string& second) {
    // One lock spans both assignments, so no getter sees half an update.
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = first;
    second_ = second;
}

}  // namespace ZefUtils
