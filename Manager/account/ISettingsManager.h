#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/SettingsInfo.h"

namespace ZefCore {

// The user's settings: one snapshot, read as copies and changed by saving an edited copy.
class ISettingsManager {
public:
    virtual ~ISettingsManager() = default;

    // Loads the settings snapshot from the configuration store and announces it.
    virtual void loadSettings() = 0;
    // Asks the server for the user setting list.
    virtual void requestServerSettings() = 0;
    // Asks the server for the client settings' user data, newer than `knownVersion`.
    virtual void requestClientSettings(unsigned knownVersion) = 0;
    // Re-reads the selected region into the snapshot and announces it.
    virtual void reloadRegion() = 0;
    virtual bool autoUpdateAppsBehaviour() = 0;
    // A new copy of the snapshot; never empty.
    virtual boost::shared_ptr<Data::SettingsInfo> getSettings() = 0;
    // Saves the fields in which `edited` differs from the snapshot; an empty pointer does nothing.
    virtual void saveSettings(boost::shared_ptr<Data::SettingsInfo> edited) = 0;
    // The default folder for received files; answers whether to ask before saving.
    virtual bool getDefaultFileSaveDir(std::string& dir) = 0;
};

}  // namespace ZefCore
