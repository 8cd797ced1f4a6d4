/*
 * Keeps three on/off settings in step between the configuration store, a snapshot held by the
 * caller and the user's data on the server. An edit goes out through saveToServer and is stored
 * only when applyUserDataSetReply handles the answer; values from the server come in through
 * applyUserDataList. Both ways meet in saveEntry, which picks the setting by id, and in
 * saveSwitch, which writes store, snapshot and version.
 */
#include "Manager/account/ClientSettingsManager.h"

#include <string>

#include <boost/make_shared.hpp>

#include "Manager/account/IVersionControlManager.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

// Only exactly "1" is true.
bool valueIsTrue(const std::string& value) { return value == "1"; }

// The counterpart of valueIsTrue: what is written here reads back as the same bool. No version is
// set, since the server's reply supplies it.
void addEntry(ZefData::UserDataSetRequest& request, uint32_t id, bool value) {
    ZefData::UserData* item = request.add_items();
    item->set_key(id);
    item->set_value(value ? "1" : "0");
}

}  // namespace

// The field comes in holding the caller's default, which loadSwitch keeps and stores when the id
// is absent.
void ClientSettingsManager::loadKeepMessageHistory(bool& field) { loadSwitch(Config::Ids::kKeepMessageHistory, field); }
void ClientSettingsManager::loadEnableSound(bool& field) { loadSwitch(Config::Ids::kEnableSound, field); }
void ClientSettingsManager::loadEnableScreenshotCapture(bool& field) {
    loadSwitch(Config::Ids::kEnableScreenshotCapture, field);
}

bool ClientSettingsManager::saveKeepMessageHistory(bool& field, bool value, uint32_t version) {
    return saveSwitch(Config::Ids::kKeepMessageHistory, field, value, version);
}
bool ClientSettingsManager::saveEnableSound(bool& field, bool value, uint32_t version) {
    return saveSwitch(Config::Ids::kEnableSound, field, value, version);
}
bool ClientSettingsManager::saveEnableScreenshotCapture(bool& field, bool value, uint32_t version) {
    return saveSwitch(Config::Ids::kEnableScreenshotCapture, field, value, version);
}

void ClientSettingsManager::requestUserDataList(uint32_t knownListVersion) {
    if (!requests_) return;
    auto request = boost::make_shared<ZefData::UserDataListGetRequest>();
    // The list version covers the list as a whole, while each query added below carries the
    // version of its own entry.
    request->set_list_version(knownListVersion);
    addUserDataQuery(Config::Ids::kKeepMessageHistory, request);
    addUserDataQuery(Config::Ids::kEnableSound, request);
    addUserDataQuery(Config::Ids::kEnableScreenshotCapture, request);
    requests_->sendUserDataListGet(request);
}

void ClientSettingsManager::addUserDataQuery(unsigned id, boost::shared_ptr<ZefData::UserDataListGetRequest> request) {
    if (!request) return;
    std::shared_ptr<IVersionControlManager> versions = getVersionControlManager();
    ZefData::UserData* item = request->add_items();
    item->set_key(id);
    // Without a version manager 0 goes out, the lowest version there is, as if nothing were held.
    item->set_version(versions ? versions->getListVersion(id) : 0);
}

void ClientSettingsManager::saveToServer(Data::SettingsInfo& settings, boost::shared_ptr<Data::SettingsInfo> edited) {
    if (!edited) return;
    auto request = boost::make_shared<ZefData::UserDataSetRequest>();
    // Only differences are sent: if just the sound setting was edited, the request has one entry.
    // settings is read and not changed here.
    if (settings.keepMessageHistory != edited->keepMessageHistory) {
        addEntry(*request, Config::Ids::kKeepMessageHistory, edited->keepMessageHistory);
    }
    if (settings.enableSound != edited->enableSound) addEntry(*request, Config::Ids::kEnableSound, edited->enableSound);
    if (settings.enableScreenshotCapture != edited->enableScreenshotCapture) {
        addEntry(*request, Config::Ids::kEnableScreenshotCapture, edited->enableScreenshotCapture);
    }
    // Leaves before the counter is raised, because a request that is not sent gets no reply to
    // lower it again.
    if (request->items_size() == 0 || !requests_) return;
    // Counted until it ends: its reply handler hears of it once, sent or refused.
    ++pendingUploads;
    requests_->sendUserDataSet(request);
}

bool ClientSettingsManager::applyUserDataList(Data::SettingsInfo& settings,
                                              boost::shared_ptr<ZefData::UserDataListGetReply> reply,
                                              boost::shared_ptr<ZefData::UserDataListGetRequest> /*request*/) {
    bool changed = false;
    if (!reply) return changed;
    for (const ZefData::UserData& item : reply->items()) {
        // An entry lacking its value could read as false and turn a setting off, so it is skipped,
        // as is one without a version.
        if (!item.has_value() || !item.has_version()) continue;
        saveEntry(settings, item.key(), valueIsTrue(item.value()), item.version(), changed);
    }
    return changed;
}

bool ClientSettingsManager::applyUserDataSetReply(Data::SettingsInfo& settings,
                                                  boost::shared_ptr<ZefData::UserDataSetReply> reply,
                                                  boost::shared_ptr<ZefData::UserDataSetRequest> request) {
    bool changed = false;
    if (!request) return changed;
    // The reply supplies only the version; the values are those of the request. Without a reply
    // the version is 0, so the values are stored and no version is raised.
    const uint32_t version = reply ? reply->list_version() : 0;
    for (const ZefData::UserData& item : request->items()) {
        saveEntry(settings, item.key(), valueIsTrue(item.value()), version, changed);
    }
    return changed;
}

void ClientSettingsManager::updateListVersionIfNewer(unsigned kind, unsigned version) {
    std::shared_ptr<IVersionControlManager> versions = getVersionControlManager();
    if (versions && version > versions->getListVersion(kind)) versions->setListVersion(kind, version);
}

void ClientSettingsManager::updateListVersionIfNext(unsigned kind, unsigned version) {
    std::shared_ptr<IVersionControlManager> versions = getVersionControlManager();
    if (!versions) return;
    const unsigned held = versions->getListVersion(kind);
    // Ruling out 0 first keeps version - 1 from wrapping to the largest unsigned value. With 7
    // held, 8 is stored and 7 ignored, while 10 or 5 is only logged.
    if (version == 0 || version == held) return;
    if (version - 1 == held) {
        versions->setListVersion(kind, version);
    } else {
        Logger::LogA(1, "ZefMain", "list_version_not_next|kind=%u, held=%u, got=%u", kind, held, version);
    }
}

void ClientSettingsManager::loadSwitch(uint32_t id, bool& field) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    // Absent: the default is written, so the store holds it from now on.
    if (!config->getBool(id, field)) config->setBool(id, field);
}

bool ClientSettingsManager::saveSwitch(uint32_t id, bool& field, bool value, uint32_t version) {
    // An equal value costs no write and reports no change.
    if (field == value) return false;
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    const bool stored = config->setBool(id, value);
    field = value;
    // 0 means that no version came with the value. The version follows the value, so an
    // interruption in between leads to a second fetch, not to a lost value.
    if (version != 0) updateListVersionIfNewer(id, version);
    return stored;
}

void ClientSettingsManager::saveEntry(Data::SettingsInfo& settings, uint32_t id, bool value, uint32_t version,
                                      bool& changed) {
    bool stored = false;
    switch (id) {
        case Config::Ids::kKeepMessageHistory:
            stored = saveKeepMessageHistory(settings.keepMessageHistory, value, version);
            break;
        case Config::Ids::kEnableSound:
            stored = saveEnableSound(settings.enableSound, value, version);
            break;
        case Config::Ids::kEnableScreenshotCapture:
            stored = saveEnableScreenshotCapture(settings.enableScreenshotCapture, value, version);
            break;
        default:
            return;  // not one of ours
    }
    // changed is only set here and never cleared, so it adds up over the entries the caller loops
    // through.
    if (stored) changed = true;
}

}  // namespace ZefCore
