#include "runtime/xml/XmlElement.h"

#include <cstring>
#include <new>

namespace ZefCore {

namespace {

using Tables = rapidxml::internal::lookup_tables<0>;

inline unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }
inline bool isBlank(const char* p) { return Tables::lookup_whitespace[byteAt(p)] != 0; }
inline void skipBlanks(const char*& p) {
    while (isBlank(p)) ++p;
}
inline void skipNodeName(const char*& p) {
    while (Tables::lookup_node_name[byteAt(p)]) ++p;
}
inline void skipAttributeName(const char*& p) {
    while (Tables::lookup_attribute_name[byteAt(p)]) ++p;
}
// Moves past the first occurrence of `end`; false when the text ends first.
bool skipPast(const char*& p, const char* end) {
    const char* found = std::strstr(p, end);
    if (!found) return false;
    p = found + std::strlen(end);
    return true;
}

// Walks the text the way RapidXML's parser (flags 0) does, tracking only how deep elements
// nest, and tells whether that stays within `limit`. It must never stop earlier than the parser
// would: it gives up only where the parser throws, so the parser never recurses deeper than
// what was checked here. Where it reads past a point at which the parser would throw, it can
// only overestimate.
bool nestingWithin(const char* p, size_t limit) {
    if (byteAt(p) == 0xEF && byteAt(p + 1) == 0xBB && byteAt(p + 2) == 0xBF) p += 3;
    size_t depth = 0;
    for (;;) {
        // Between nodes: at the top level only blanks may stand; inside an element, text.
        skipBlanks(p);
        if (*p == '\0') return true;
        if (*p != '<') {
            if (depth == 0) return true;  // parser: "expected <"
            while (*p != '<' && *p != '\0') ++p;
            continue;
        }
        ++p;  // '<'
        if (*p == '/' && depth > 0) {
            p += 1;
            skipNodeName(p);
            skipBlanks(p);
            if (*p != '>') return true;  // parser: "expected >"
            ++p;
            --depth;
            continue;
        }
        if (*p == '?') {
            // Declaration or processing instruction: both skipped to the next "?>" after the
            // '?' ("<?>" does not close itself).
            ++p;
            if (!skipPast(p, "?>")) return true;
            continue;
        }
        if (*p == '!') {
            if (p[1] == '-' && p[2] == '-') {
                p += 3;
                if (!skipPast(p, "-->")) return true;
                continue;
            }
            if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
                p += 8;
                if (!skipPast(p, "]]>")) return true;
                continue;
            }
            if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && isBlank(p + 8)) {
                p += 9;
                while (*p != '>') {
                    if (*p == '\0') return true;
                    if (*p == '[') {
                        ++p;
                        int brackets = 1;
                        while (brackets > 0) {
                            if (*p == '\0') return true;
                            if (*p == '[') ++brackets;
                            if (*p == ']') --brackets;
                            ++p;
                        }
                    } else {
                        ++p;
                    }
                }
                ++p;
                continue;
            }
            // Any other "<!...": skipped to '>'.
            ++p;
            while (*p != '>') {
                if (*p == '\0') return true;
                ++p;
            }
            ++p;
            continue;
        }
        // An element: name, attributes, then "/>" or '>' (which opens a level).
        const char* name = p;
        skipNodeName(p);
        if (p == name) return true;  // parser: "expected element name"
        skipBlanks(p);
        while (Tables::lookup_attribute_name[byteAt(p)]) {
            ++p;
            skipAttributeName(p);
            skipBlanks(p);
            if (*p != '=') return true;
            ++p;
            skipBlanks(p);
            const char quote = *p;
            if (quote != '\'' && quote != '"') return true;
            ++p;
            while (*p != quote && *p != '\0') ++p;
            if (*p != quote) return true;
            ++p;
            skipBlanks(p);
        }
        if (*p == '>') {
            ++p;
            if (++depth > limit) return false;
        } else if (*p == '/' && p[1] == '>') {
            p += 2;
        } else {
            return true;  // parser: "expected >"
        }
    }
}

}  // namespace

// ---- XmlElement ----

XmlElement::XmlElement(Node* node, std::shared_ptr<Document> document, std::string name)
    : document_(std::move(document)), node_(node), name_(std::move(name)) {
    if (!document_) {
        document_ = std::make_shared<Document>();
        node_ = nullptr;
    }
    if (!node_) {
        char* poolName = name_.empty() ? nullptr : document_->allocate_string(name_.data(), name_.size());
        node_ = document_->allocate_node(rapidxml::node_element, poolName, nullptr, name_.size(), 0);
    }
}

XmlElement::XmlElement(std::string rootName) : XmlElement(nullptr, nullptr, std::move(rootName)) {}

bool XmlElement::load(const std::string& text) {
    loadError_ = "";
    if (text.size() < 3) {
        loadError_ = "too_short";
        return false;
    }
    if (text.size() > kMaxTextBytes) {
        loadError_ = "too_large";
        return false;
    }
    // The parser stops at the first zero byte, and so does this check.
    if (!nestingWithin(text.c_str(), kMaxDepth)) {
        loadError_ = "too_deep";
        return false;
    }
    try {
        // The parser works in place: names and values point into this copy in the pool.
        char* copy = document_->allocate_string(nullptr, text.size() + 1);
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        document_->parse<0>(copy);
    } catch (const rapidxml::parse_error& e) {
        loadError_ = e.what();
        return false;
    } catch (const std::bad_alloc&) {
        loadError_ = "out_of_memory";
        return false;
    }
    Node* root = name_.empty() ? document_->first_node() : document_->first_node(name_.data(), name_.size());
    if (!root) {
        // A well-formed file with another root is not the file asked for.
        loadError_ = "root_missing";
        return false;
    }
    node_ = root;
    return true;
}

XmlChildRef XmlElement::child(const char* name) const { return XmlChildRef(*this, name ? name : ""); }

XmlChildRef XmlElement::child(const std::string& name) const { return XmlChildRef(*this, name); }

XmlChildRef XmlElement::child(const XmlKey& key) const { return XmlChildRef(*this, key.name ? key.name : ""); }

XmlChildRef XmlElement::childId() const { return child(xmlKeyId); }

std::string XmlElement::elementName() const {
    if (!node_ || node_->type() != rapidxml::node_element) return std::string();
    return std::string(node_->name(), node_->name_size());
}

// ---- XmlChildRef ----

XmlChildRef::XmlChildRef(const XmlElement& owner, std::string name)
    : document_(owner.document()), node_(owner.node()), name_(std::move(name)) {}

void XmlChildRef::attributeValue(std::string& out) const {
    if (!node_) return;
    rapidxml::xml_attribute<char>* attr =
        name_.empty() ? node_->first_attribute() : node_->first_attribute(name_.data(), name_.size());
    if (!attr) return;
    out.assign(attr->value(), attr->value_size());
}

std::string XmlChildRef::attribute() const {
    std::string value;
    attributeValue(value);
    return value;
}

bool XmlChildRef::hasAttribute() const {
    if (!node_) return false;
    return (name_.empty() ? node_->first_attribute() : node_->first_attribute(name_.data(), name_.size())) != nullptr;
}

XmlChildRef::Node* XmlChildRef::firstChild() const {
    if (!node_) return nullptr;
    return name_.empty() ? node_->first_node() : node_->first_node(name_.data(), name_.size());
}

XmlChildRef::Node* XmlChildRef::nextSibling(Node* node) const {
    return name_.empty() ? node->next_sibling() : node->next_sibling(name_.data(), name_.size());
}

}  // namespace ZefCore
