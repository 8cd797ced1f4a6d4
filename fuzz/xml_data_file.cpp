// Fuzz target: loading a data file (plain or enciphered) and reading every part of it through
// the XML wrapper, the way the managers' readers do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/basekit/Logger.h"
#include "host/cipherkit/CryptUtil.h"
#include "runtime/xml/XmlDataFile.h"

namespace {

using ZefCore::XmlElement;

// The key the enciphered seeds in fuzz/corpus/xml_data_file/ were made with. Fuzzing only.
const char kFuzzDataFileKey[] = "fuzz-corpus-key!";

size_t sink = 0;

void walk(const XmlElement& element, size_t depth) {
    XmlElement::Node* node = element.node();
    if (!node) return;
    // The load's depth check must cover everything the parser built: elements nest at most
    // kMaxDepth deep, and text inside the deepest one sits one level below.
    if (depth > XmlElement::kMaxDepth + 1) std::abort();
    sink += element.elementName().size();

    // Every attribute by its own name, and the fixed keys.
    std::string value;
    for (auto* attr = node->first_attribute(); attr; attr = attr->next_attribute()) {
        const std::string name(attr->name(), attr->name_size());
        element.child(name).attributeValue(value);
        sink += value.size() + element.child(name).hasAttribute();
    }
    sink += element.child("").attribute().size() + element.childId().attribute().size() +
            element.child(ZefCore::xmlKeyTxt).attribute().size() +
            element.child(ZefCore::xmlKeyTranslation).attribute().size();

    // The reading forms over the first few child names.
    std::set<std::string> names;
    for (auto* c = node->first_node(); c && names.size() < 4; c = c->next_sibling()) {
        if (c->type() == rapidxml::node_element) names.insert(std::string(c->name(), c->name_size()));
    }
    for (const std::string& name : names) {
        element.child(name).readFirst([](const XmlElement& e) { sink += e.childId().attribute().size(); });
        std::vector<std::string> list;
        element.child(name).readList(list, [](const XmlElement& e, std::string& r) { r = e.child("name").attribute(); });
        std::unordered_map<std::string, int> map;
        element.child(name).readMap(map, ZefCore::xmlKeyId, [](const XmlElement&, int& r) { r = 1; });
        sink += list.size() + map.size();
    }

    // Down through every child node.
    element.child("").forEach([depth](const XmlElement& child) { walk(child, depth + 1); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (Logger::setStderrLevel(4), CryptUtil::setDataFileKey(kFuzzDataFileKey));
    (void)ready;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const char* root : {"datafile", "regionlist", ""}) {
        ZefCore::loadXmlDataFile(bytes, root, [](const XmlElement& e) { walk(e, 1); });
    }
    return 0;
}
