#pragma once

#include "Manager/media/IVoiceOverlayConfigManager.h"

#include <string>

namespace ZefCore {

// Reads the overlay list's text (a JSON array of records) into `table`, a later record of an
// application replacing an earlier one; elements that are no valid record are skipped. False,
// and `table` untouched, when the text is no JSON array.
bool readVoiceOverlayList(const std::string& text, VoiceOverlayConfigs& table);

// The table of app id to overlay record: the server's list decides which applications have one,
// the records the client stored decide their contents. Filled once when the registry creates
// the object (initFromFile, then initFromDatabase) and only read afterwards, so it needs no lock.
class VoiceOverlayConfigManager : public IVoiceOverlayConfigManager {
public:
    VoiceOverlayConfigManager() = default;
    ~VoiceOverlayConfigManager() override = default;

    // Reads the voice overlay list data file into the table.
    bool initFromFile();
    // Lays the stored records of listed applications over the file's.
    bool initFromDatabase();

    void saveConfigToDatabase(unsigned appId, const VoiceOverlayConfig& config) override;
    VoiceOverlayConfigs getConfigs() const override;

private:
    VoiceOverlayConfigs configs_;
};

}  // namespace ZefCore
