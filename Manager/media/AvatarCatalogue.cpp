/*
 * Turns the avatar data file into categories with translated names and hands out copies of them. A
 * load gathers categories and language tables in members used only while loading, resolves the
 * names, and then swaps the result in under the mutex that getAvatarCategories also takes.
 */
#include "Manager/media/AvatarCatalogue.h"

#include <boost/make_shared.hpp>

#include "host/basekit/MultiLang.h"
#include "runtime/task/ThreadCheck.h"

namespace ZefCore {

bool AvatarCatalogue::load(const std::string& data) {
    Framework::assertOnLogicThread();
    loading_.clear();
    translations_.clear();
    // currentTable_ points into translations_, so the two must be reset together or it would
    // dangle.
    currentTable_ = nullptr;
    const bool loaded = loadXmlDataFile(data, "datafile");
    if (loaded) {
        // Names are resolved once the whole file is read, because the tables come from a separate
        // element, and before the lock, so readers wait only for the swap.
        for (AvatarCategory& category : loading_) category.name = translate(category);
        std::lock_guard<std::mutex> lock(mutex_);
        categories_.swap(loading_);
    }
    // After a successful swap this holds the previous categories, which are thus freed outside the
    // lock.
    loading_.clear();
    currentTable_ = nullptr;
    translations_.clear();
    return loaded;
}

void AvatarCatalogue::readXmlRoot(const XmlElement& root) {
    Framework::assertOnLogicThread();
    root.child("category").forEach([this](const XmlElement& element) {
        AvatarCategory category;
        element.child(xmlKeyTxt).attributeValue(category.txt);
        element.childId().attributeValue(category.id);
        element.child("avatar").forEach([&category](const XmlElement& avatar) {
            std::string id;
            avatar.childId().attributeValue(id);
            category.avatarIds.push_back(std::move(id));
        });
        loading_.push_back(std::move(category));
    });
    root.child(xmlKeyTranslation).readFirst([this](const XmlElement& translation) {
        translation.child("language").forEach([this](const XmlElement& language) {
            std::unordered_map<std::string, StringEntry> table;
            language.child("string").readMap(table, "k", [](const XmlElement& string, StringEntry& entry) {
                string.child("k").attributeValue(entry.k);
                string.child("v").attributeValue(entry.v);
            });
            // If a language name occurs twice, the later table replaces the earlier one.
            translations_[language.child("name").attribute()] = std::move(table);
        });
    });
}

const std::string& AvatarCatalogue::translate(const AvatarCategory& category) {
    // The table is chosen at the first category and kept for the rest of the load. With tables
    // "de" and "en" and a client set to "fr", "de" is used.
    if (!currentTable_ && !translations_.empty()) {
        auto found = translations_.find(Utilities::MultiLang::getLang());
        currentTable_ = found != translations_.end() ? &found->second : &translations_.begin()->second;
    }
    if (currentTable_) {
        auto entry = currentTable_->find(category.txt);
        // Only a missing key falls back to the key itself; an entry with an empty v gives an empty
        // name.
        if (entry != currentTable_->end()) return entry->second.v;
    }
    return category.txt;
}

void AvatarCatalogue::getAvatarCategories(std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(out.size() + categories_.size());
    for (const AvatarCategory& category : categories_) {
        out.push_back(boost::make_shared<Data::AvatarCategoryInfo>(category.id, category.name, category.avatarIds));
    }
}

}  // namespace ZefCore
