#pragma once

#include <string>

namespace ZefUtils {

// Tells the user interface that the selected skin (theme) changed.
class ISkinChangeNotifier {
public:
    virtual ~ISkinChangeNotifier() = default;
    // `path`: the folder or file of the skin now selected (UTF-8).
    virtual void notifySkinChanged(std::string path) = 0;
};

}  // namespace ZefUtils
