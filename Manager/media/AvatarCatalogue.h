#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/AvatarCategoryInfo.h"
#include "runtime/xml/XmlDataFile.h"

namespace ZefCore {

// The recommended avatar catalogue (server data file 103): categories of avatar ids whose
// names come translated into the client's language. Loads run on the logic thread; a load
// that succeeds replaces the categories held, one that fails keeps them. The copy-out may run
// on any thread: it and the replacement take the catalogue's mutex, so a reader always gets
// one whole catalogue.
class AvatarCatalogue : public XmlDataFileReader {
public:
    struct StringEntry {
        std::string k;
        std::string v;
    };
    struct AvatarCategory {
        std::string txt;   // the text key, and the name when no translation has it
        std::string name;  // the display name
        std::string id;
        std::vector<std::string> avatarIds;
    };

    // Decodes and reads the data file ("datafile" root); false, with the categories held
    // unchanged, when it does not load.
    bool load(const std::string& data);
    // Appends a fresh copy of every category held to `out` (not cleared first).
    void getAvatarCategories(std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>& out) const;

protected:
    void readXmlRoot(const XmlElement& root) override;

private:
    // The display name of a category's text key, from the client's language table; without
    // one, from the first table by language name; else the key itself.
    const std::string& translate(const AvatarCategory& category);

    // Filled by a load and gone at its end; logic thread only.
    std::map<std::string, std::unordered_map<std::string, StringEntry>> translations_;
    const std::unordered_map<std::string, StringEntry>* currentTable_ = nullptr;
    std::vector<AvatarCategory> loading_;

    mutable std::mutex mutex_;
    std::vector<AvatarCategory> categories_;
};

}  // namespace ZefCore
