/*
 * Pins down how an XML handle loads text and how references taken from it read attributes and
 * child elements. A handle is made with the name of the root it wants, load parses the text and
 * moves it to that root, and child or childId then gives a reference that reads an attribute or
 * walks the children of that name. Failed loads, missing names and handles without content must
 * give empty results instead of errors. Handles and references share ownership of the parsed
 * document, so they can outlive the handle that loaded it.
 */
#include "runtime/xml/XmlElement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using ZefCore::XmlChildRef;
using ZefCore::XmlElement;

// Puts all opening parts before all closing ones: "<a>" and "</a>" at depth 2 give
// "<a><a></a></a>". The opening part may carry extra markup, which the depth tests use.
std::string nested(const std::string& open, const std::string& close, size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// What a handle shows after load: where it stands and one attribute.
struct LoadCase {
    const char* what;
    std::string root;
    std::string text;
    bool loads;
    const char* error;    // loadError() after the load
    std::string element;  // elementName() after the load
    std::string id;       // childId().attribute() after the load
};

TEST(XmlElementLoad, Cases) {
    const std::string bom = "\xEF\xBB\xBF";
    // A failed load leaves the handle with the name it was made with and no attribute to read,
    // while an unnamed handle takes the name of the node it lands on. The zero-byte row passes its
    // length, 11 + 1 + 2 = 14, so that the zero and the broken "<x" behind it really reach the
    // parser. The two depth rows show that kMaxDepth itself is still accepted.
    const std::vector<LoadCase> cases = {
        {"two bytes", "datafile", "<a", false, "too_short", "datafile", ""},
        {"empty root element", "datafile", "<datafile/>", true, "", "datafile", ""},
        {"three letters, not XML", "datafile", "abc", false, "expected <", "datafile", ""},
        {"unclosed", "datafile", "<datafile id='1'>", false, "unexpected end of data", "datafile", ""},
        {"two roots: stands on the first", "datafile", "<datafile/><datafile id='2'/>", true, "", "datafile", ""},
        {"byte-order mark", "datafile", bom + "<datafile id='7'/>", true, "", "datafile", "7"},
        {"wrong-case root is missing", "datafile", "<DataFile id='1'/>", false, "root_missing", "datafile", ""},
        {"another root is missing", "regionlist", "<datafile id='1'/>", false, "root_missing", "regionlist", ""},
        {"root after other roots", "datafile", "<x/><datafile id='3'/>", true, "", "datafile", "3"},
        {"declaration, comment, doctype skipped", "datafile",
         "<?xml version='1.0'?><!-- <datafile id='0'/> --><!DOCTYPE d [<!ENTITY e 'x'>]><datafile id='4'/>", true,
         "", "datafile", "4"},
        {"unnamed handle takes the first node", "", "<first id='5'/><second/>", true, "", "first", "5"},
        {"unnamed handle, blanks only", "", "   \n ", false, "root_missing", "", ""},
        {"entities expand", "datafile", "<datafile id='a&amp;b&lt;&#65;&#x42;&quot;'/>", true, "", "datafile",
         "a&b<AB\""},
        {"bad entity", "datafile", "<datafile id='&#x110000;'/>", false, "invalid numeric character entity",
         "datafile", ""},
        {"zero byte ends the text", "datafile", std::string("<datafile/>\0<x", 14), true, "", "datafile", ""},
        {"at the depth limit", "a", nested("<a>", "</a>", XmlElement::kMaxDepth), true, "", "a", ""},
        {"past the depth limit", "a", nested("<a>", "</a>", XmlElement::kMaxDepth + 1), false, "too_deep", "a", ""},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        XmlElement root(c.root);
        EXPECT_EQ(root.load(c.text), c.loads);
        // Compares the characters, not the pointers; a successful load must report an empty string
        // here, not null.
        EXPECT_STREQ(root.loadError(), c.error);
        EXPECT_EQ(root.elementName(), c.element);
        EXPECT_EQ(root.childId().attribute(), c.id);
    }
}

TEST(XmlElementLoad, DepthCannotHideFromTheCheck) {
    // Places where "</a>" is no closing tag; a naive count would take each for one and let the
    // parser recurse far deeper than the limit.
    const size_t deep = XmlElement::kMaxDepth + 8;
    // Each opening part goes one level deeper but holds eight false closing tags, so a naive count
    // would fall by seven per level and never near the limit. In the last one the '>' straight
    // after "<?" does not end the instruction; "?>" does.
    const std::vector<std::string> disguises = {
        "<a v='</a></a></a></a></a></a></a></a>'>",
        "<a><!-- </a></a></a></a></a></a></a></a> -->",
        "<a><![CDATA[</a></a></a></a></a></a></a></a>]]>",
        "<a><?pi </a></a></a></a></a></a></a></a> ?>",
        "<a><!DOCTYPE x [</a></a></a></a></a></a></a></a>]>",
        "<a><?></a></a></a></a></a></a></a></a>?>",
    };
    for (const std::string& open : disguises) {
        SCOPED_TRACE(open);
        XmlElement root("a");
        EXPECT_FALSE(root.load(nested(open, "</a>", deep)));
        EXPECT_STREQ(root.loadError(), "too_deep");
        // The same disguise within the limit parses.
        XmlElement shallow("a");
        // Shows that the markup itself is acceptable, so the refusal above comes from the depth
        // alone.
        EXPECT_TRUE(shallow.load(nested(open, "</a>", 20))) << shallow.loadError();
    }
    // Far past the limit: refused before the parser would run out of stack.
    XmlElement root("a");
    EXPECT_FALSE(root.load(nested("<a>", "</a>", 200000)));
    // One byte over the size limit and nothing but blanks. The error must be too_large, not a
    // missing root, so size is judged before content.
    EXPECT_FALSE(root.load(std::string(XmlElement::kMaxTextBytes + 1, ' ')));
    EXPECT_STREQ(root.loadError(), "too_large");
}

TEST(XmlElementLoad, FailedLoadKeepsTheHandleOnItsNode) {
    XmlElement root("datafile");
    ASSERT_TRUE(root.load("<datafile id='1'><c/></datafile>"));
    // Compared by address afterwards, which shows that the handle still stands on the very same
    // node and not on an equal one.
    XmlElement::Node* before = root.node();
    EXPECT_FALSE(root.load("<datafile"));
    EXPECT_EQ(root.node(), before);
    EXPECT_EQ(root.childId().attribute(), "1");
    // A later good load moves it to the new root.
    ASSERT_TRUE(root.load("<datafile id='2'/>"));
    EXPECT_EQ(root.childId().attribute(), "2");
}

struct AttributeCase {
    const char* what;
    std::string name;
    std::string before;
    std::string after;
};

TEST(XmlChildRefAttribute, Cases) {
    XmlElement root("e");
    ASSERT_TRUE(root.load("<e first='F' id='' name='n' dup='1' dup='2' txt='t' translation='tr'/>"));
    // An attribute that is present but empty overwrites the output, while an absent one leaves it
    // alone; starting from "keep" tells the two apart, which attribute() cannot, as it gives ""
    // for both.
    const std::vector<AttributeCase> cases = {
        {"empty value replaces the output", "id", "keep", ""},
        {"absent attribute leaves the output", "absent", "keep", "keep"},
        {"unnamed reference reads the first attribute", "", "keep", "F"},
        {"names compare case-sensitively", "ID", "keep", "keep"},
        {"names compare whole", "nam", "keep", "keep"},
        {"first of duplicates", "dup", "keep", "1"},
        {"plain value", "name", "", "n"},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = c.before;
        root.child(c.name).attributeValue(out);
        EXPECT_EQ(out, c.after);
    }
    // The fixed keys stand for exactly their names.
    EXPECT_EQ(root.child(ZefCore::xmlKeyId).attribute(), root.child("id").attribute());
    // The id attribute is empty here, so presence must not be judged by the value.
    EXPECT_TRUE(root.childId().hasAttribute());
    EXPECT_EQ(root.child(ZefCore::xmlKeyTxt).attribute(), "t");
    EXPECT_EQ(root.child(ZefCore::xmlKeyTranslation).attribute(), "tr");
    constexpr ZefCore::XmlKey xmlKeyName{"name"};
    EXPECT_EQ(root.child(xmlKeyName).name(), "name");
    EXPECT_EQ(root.child(xmlKeyName).attribute(), "n");
    // A null name acts like an empty one and reads the first attribute. The cast gives the null
    // the type of a C string.
    EXPECT_EQ(root.child(static_cast<const char*>(nullptr)).attribute(), "F");
}

// The root has eight direct child nodes: two avatars, one other, one piece of text and four
// regions. The avatar inside other is a grandchild, one region code occurs twice and the last
// region has none, which are the edge cases of the walks below.
const char kWalkText[] =
    "<r>"
    "<avatar id='1'/><other id='x'><avatar id='nested'/></other>text<avatar id='2'/>"
    "<region code='us' n='1'/><region code='de' n='2'/><region code='us' n='3'/><region n='4'/>"
    "</r>";

TEST(XmlChildRefWalk, VisitsOnlyChildrenOfTheNameInOrder) {
    XmlElement root("r");
    ASSERT_TRUE(root.load(kWalkText));
    std::vector<std::string> ids;
    // The count returned is the number of children visited; the nested avatar must not be among
    // them.
    EXPECT_EQ(root.child("avatar").forEach([&](const XmlElement& e) { ids.push_back(e.childId().attribute()); }), 2u);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
    // Element names compare case-sensitively, as attribute names do.
    EXPECT_EQ(root.child("Avatar").forEach([](const XmlElement&) {}), 0u);
    // Unnamed: every child node, the text between elements included.
    EXPECT_EQ(root.child("").forEach([](const XmlElement&) {}), 8u);
}

TEST(XmlChildRefWalk, ReadingForms) {
    XmlElement root("r");
    ASSERT_TRUE(root.load(kWalkText));

    // First child into one record; none leaves the record alone.
    std::string first = "unset";
    EXPECT_TRUE(root.child("avatar").readFirst([&](const XmlElement& e) { first = e.childId().attribute(); }));
    EXPECT_EQ(first, "1");
    // The result tells whether a child was found; without one the callback must not run.
    EXPECT_FALSE(root.child("missing").readFirst([&](const XmlElement&) { first = "changed"; }));
    EXPECT_EQ(first, "1");

    // Children into a list: appended after what the list held.
    std::vector<std::string> list = {"old"};
    // The callback receives a record to fill for each child, here taking the values "1" and "2"
    // after the "old" already held.
    root.child("avatar").readList(list, [](const XmlElement& e, std::string& r) { e.childId().attributeValue(r); });
    EXPECT_EQ(list, (std::vector<std::string>{"old", "1", "2"}));
    root.child("missing").readList(list, [](const XmlElement&, std::string& r) { r = "x"; });
    EXPECT_EQ(list.size(), 3u);

    // Children into a map by attribute: a later duplicate key wins; no key shares "".
    std::unordered_map<std::string, std::string> regions;
    root.child("region").readMap(regions, "code",
                                 [](const XmlElement& e, std::string& r) { r = e.child("n").attribute(); });
    // Regions are read in document order, so "us" first gets "1" and then "3", and the region
    // without a code lands under the empty key with "4".
    EXPECT_EQ(regions, (std::unordered_map<std::string, std::string>{{"us", "3"}, {"de", "2"}, {"", "4"}}));
    std::map<std::string, std::string> byId;
    // The same call works on an ordered map and with a fixed key in place of a name. The ids "1"
    // and "2" differ, so both avatars keep an entry.
    root.child("avatar").readMap(byId, ZefCore::xmlKeyId, [](const XmlElement&, std::string& r) { r = "seen"; });
    EXPECT_EQ(byId.size(), 2u);
}

TEST(XmlElementNoContent, EveryReadIsEmpty) {
    // A handle that never loaded, one whose load failed, and one made on no node at all.
    XmlElement unloaded("datafile");
    XmlElement failed("datafile");
    EXPECT_FALSE(failed.load("<datafile"));
    XmlElement bare(nullptr, nullptr, std::string());
    for (const XmlElement* e : {&unloaded, &failed, &bare}) {
        // Even without content a handle must give a node that can be dereferenced, so callers need
        // no null check before reading.
        ASSERT_NE(e->node(), nullptr);
        std::string out = "keep";
        e->child("").attributeValue(out);
        e->childId().attributeValue(out);
        EXPECT_EQ(out, "keep");
        EXPECT_FALSE(e->child("").hasAttribute());
        EXPECT_EQ(e->child("").forEach([](const XmlElement&) {}), 0u);
        EXPECT_FALSE(e->child("x").readFirst([](const XmlElement&) {}));
        std::vector<int> list;
        // No matching child means no record is appended, not even a default one.
        e->child("x").readList(list, [](const XmlElement&, int&) {});
        EXPECT_TRUE(list.empty());
    }
}

TEST(XmlElementLifetime, HandlesAndReferencesKeepTheDocument) {
    std::vector<XmlElement> kept;
    // Called on the spot, so the root handle is destroyed when the lambda returns, before any of
    // the checks below use the document.
    XmlChildRef ref = [&] {
        XmlElement root("r");
        EXPECT_TRUE(root.load(kWalkText));
        root.child("avatar").forEach([&](const XmlElement& e) { kept.push_back(e); });
        return root.child("region");
    }();
    // The root handle is gone; the document lives on in the copies.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].childId().attribute(), "2");
    EXPECT_EQ(ref.forEach([](const XmlElement&) {}), 4u);
    // The copies point into one document; copying a handle does not copy the tree.
    EXPECT_EQ(kept[0].document(), kept[1].document());
}

}  // namespace
