#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A small read-only wrapper over RapidXML through which the managers read their data files.
//
//   XmlElement root("regionlist");
//   if (root.load(text)) {
//       std::unordered_map<std::string, Region> regions;
//       root.child("region").readMap(regions, "code", [](const XmlElement& e, Region& r) {
//           r.name = e.child("name").attribute();
//       });
//   }
//
// Every handle made from one load shares the parsed document, which lives as long as the last
// handle (or reference) holding it. Names compare case-sensitively and whole. A handle always
// stands on some node: one that has not loaded anything stands on an empty element, so every
// lookup on it reads as empty. Nothing here throws.
namespace ZefCore {

// A fixed lookup key, accepted by XmlElement::child in place of a string; it stands for
// exactly its name. Readers may declare more of their own.
struct XmlKey {
    const char* name;
};

constexpr XmlKey xmlKeyId{"id"};
constexpr XmlKey xmlKeyTxt{"txt"};
constexpr XmlKey xmlKeyTranslation{"translation"};

class XmlChildRef;

class XmlElement {
public:
    using Document = rapidxml::xml_document<char>;
    using Node = rapidxml::xml_node<char>;

    // Limits on what load accepts. The parser recurses once per nesting level, so the depth
    // bound keeps a hostile file from exhausting the stack; the size bound matches the
    // largest data file the crypto library hands out.
    static constexpr size_t kMaxDepth = 256;
    static constexpr size_t kMaxTextBytes = size_t(64) << 20;

    // A handle on `node` within `document`. Without a document a new empty one is made (and a
    // node given without its document is not kept: nothing would keep it alive); without a node
    // the handle stands on a new empty element named `name`, not part of the document. `name`
    // is the root element that load picks (empty: the first top-level node).
    XmlElement(Node* node, std::shared_ptr<Document> document, std::string name);
    // A root handle for one load.
    explicit XmlElement(std::string rootName);

    // Parses `text` (copied once into the document) and moves to the root element. False,
    // with the handle left on its node, when the text is shorter than 3 bytes, larger than
    // kMaxTextBytes, nested deeper than kMaxDepth, malformed, or has no top-level element of
    // the handle's name. Logs nothing; loadError() tells why.
    bool load(const std::string& text);
    // Why the last load failed, as a short static text; "" after a successful load.
    const char* loadError() const { return loadError_; }

    // A named reference for reading an attribute or walking child elements. The lookup does
    // not search; what exists is settled when the reference is used.
    XmlChildRef child(const char* name) const;
    XmlChildRef child(const std::string& name) const;
    XmlChildRef child(const XmlKey& key) const;
    XmlChildRef childId() const;

    Node* node() const { return node_; }
    const std::shared_ptr<Document>& document() const { return document_; }
    const std::string& name() const { return name_; }
    // The current node's element name ("" for none).
    std::string elementName() const;

private:
    std::shared_ptr<Document> document_;
    Node* node_ = nullptr;
    std::string name_;
    const char* loadError_ = "";
};

// A named reference into a handle's current node. It keeps the node's document alive itself,
// so it stays safe to use even if the handle it came from is gone.
class XmlChildRef {
public:
    using Document = XmlElement::Document;
    using Node = XmlElement::Node;

    XmlChildRef(const XmlElement& owner, std::string name);

    const std::string& name() const { return name_; }

    // Copies the value of the first attribute of this name (any first attribute when the name
    // is empty) into `out`; leaves `out` exactly as it was when there is no such attribute.
    void attributeValue(std::string& out) const;
    // Reading form "attribute into a string": the value, or "" when absent.
    std::string attribute() const;
    bool hasAttribute() const;

    // The walk: visits each child of this name (every child node when the name is empty) in
    // document order, as a handle that shares the document. Returns how many were visited.
    template <class Visit>
    size_t forEach(Visit&& visit) const {
        size_t count = 0;
        for (Node* c = firstChild(); c; c = nextSibling(c)) {
            const XmlElement element(c, document_, std::string());
            visit(element);
            ++count;
        }
        return count;
    }

    // Reading form "first child element into one record": read(handle) on the first child of
    // this name; false, and nothing read, when there is none.
    template <class Read>
    bool readFirst(Read&& read) const {
        Node* c = firstChild();
        if (!c) return false;
        const XmlElement element(c, document_, std::string());
        read(element);
        return true;
    }

    // Reading form "child elements into a list": for each child of this name, in order, a
    // default record filled by read(handle, record) is appended.
    template <class T, class Read>
    void readList(std::vector<T>& out, Read&& read) const {
        forEach([&](const XmlElement& element) {
            T record{};
            read(element, record);
            out.push_back(std::move(record));
        });
    }

    // Reading form "child elements into a map keyed by an attribute": for each child of this
    // name, in order, a default record filled by read(handle, record) is stored under the
    // child's attribute `keyName` ("" when absent). A later child with the same key replaces
    // the earlier record.
    template <class Map, class Read>
    void readMap(Map& out, const std::string& keyName, Read&& read) const {
        forEach([&](const XmlElement& element) {
            typename Map::mapped_type record{};
            read(element, record);
            std::string key;
            element.child(keyName).attributeValue(key);
            out[key] = std::move(record);
        });
    }
    template <class Map, class Read>
    void readMap(Map& out, const XmlKey& key, Read&& read) const {
        readMap(out, std::string(key.name ? key.name : ""), std::forward<Read>(read));
    }

private:
    Node* firstChild() const;
    Node* nextSibling(Node* node) const;

    std::shared_ptr<Document> document_;
    Node* node_ = nullptr;
    std::string name_;
};

}  // namespace ZefCore
