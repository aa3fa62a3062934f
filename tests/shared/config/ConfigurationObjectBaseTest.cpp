/*
 * Pins down the rules by which configuration objects are read from and written to JSON, using
 * small classes made for the purpose. Each class lists its keys once in fields(), and both the
 * reader and the writer walk that list through a visitor, so the order of the lines is also the
 * order of reading. Reading parses the whole text first, then clears the object, then visits the
 * keys; bad text therefore changes nothing, while a missing required key makes the read fail. The
 * attached value and the example flag belong to the base and outlive clearing.
 */
#include "shared/config/ConfigurationObjectBase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ConfigurationObjectBaseTests {

using nlohmann::json;

using namespace ConfigurationObjects;

namespace {

enum class Colour : std::int32_t { red = 0, green = 1 };

class Inner : public ConfigurationObject<Inner> {
public:
    int32_t encoder = 0; // constructor default differs from the reader's default on purpose
    std::string label;

    // A template because the reader and the writer each pass their own visitor; a key listed here
    // is handled in both directions.
    template <class V> void fields(V& v)
    {
        // The third argument is what the reader stores when the key is missing or unusable. It
        // applies only when this reader runs: an Inner whose own key is absent keeps the
        // constructor's 0, one read from {} gets 21.
        v("encoder", encoder, 21);
        v("label", label);
    }
    bool operator==(const Inner&) const = default;
};

// Has no required key, so reading it cannot fail: even a number in its place gives a default
// address.
class Address : public ConfigurationObject<Address> {
public:
    std::string address;
    int32_t port = 0;

    template <class V> void fields(V& v)
    {
        v("address", address);
        v("port", port);
    }
    bool operator==(const Address&) const = default;
};

// A section with a required nested key in the middle, like a priority translation.
class Translation : public ConfigurationObject<Translation> {
public:
    int32_t priority = 0;
    Address rx;
    Address tx;

    template <class V> void fields(V& v)
    {
        // Read before the required keys, so it keeps its value when one of those is missing. A
        // missing "rx" ends the read before "tx" is looked at.
        v("priority", priority);
        v.required("rx", rx);
        v.required("tx", tx);
    }
    bool operator==(const Translation&) const = default;
};

// Holds one member for each kind of value the visitor handles. Most defaults are neither zero nor
// empty, so that a kept default can be told from a value converted to 0.
class Sample : public ConfigurationObject<Sample> {
public:
    // The key under which serializeNamed() wraps the object.
    static constexpr const char* namedKey = "sample";

    int32_t intervalMs = 20000;
    uint32_t u32 = 7;
    uint16_t u16 = 66;
    int8_t i8 = 5;
    int64_t i64 = 0;
    bool enabled = true;
    int32_t mode = 3;
    Colour colour = Colour::green;
    double coefficient = 1.75;
    float mix = 0.5f;
    std::string name = "dflt";
    int32_t copyOfInterval = 0;
    int32_t onlyRead = 9;
    Inner inner;
    std::vector<std::string> terms;
    std::vector<uint16_t> shorts;
    std::vector<Inner> inners;
    Translation translation;
    std::vector<Translation> translations;
    json raw;

    template <class V> void fields(V& v)
    {
        v("intervalMs", intervalMs);
        v("u32", u32);
        v("u16", u16);
        v("i8", i8);
        v("i64", i64);
        v("enabled", enabled);
        // Read more strictly than a plain integer: true becomes 1 for intervalMs but is refused
        // here, leaving 3. The range is not checked, so 99 is accepted.
        v.enumeration("mode", mode);
        v("colour", colour);
        v("coefficient", coefficient);
        v("mix", mix);
        v("name", name);
        // The default is the value intervalMs has at this moment, so this line has to come after
        // the one that reads it.
        v("copyOfInterval", copyOfInterval, intervalMs);
        // Accepted when reading, with 11 as its default, but left out when writing; a value other
        // than 11 is lost in a round trip.
        v.readOnly("onlyRead", onlyRead, 11);
        v("inner", inner);
        v("terms", terms);
        v("shorts", shorts);
        v("inners", inners);
        v("translation", translation);
        v("translations", translations);
        // The condition governs writing only. While reading, raw is still null after the clearing,
        // and the key is taken from the text all the same.
        v.writeIf(!raw.is_null(), "raw", raw);
        // A second key for the same vector, placed last to show that reading goes on after a
        // broken translation. When absent it leaves alone what "shorts" has read.
        v("afterTranslation", shorts);
    }
    bool operator==(const Sample&) const = default;
};

class Identified : public ConfigurationObject<Identified> {
public:
    int32_t type = 0;
    std::string id;
    std::string name;

    template <class V> void fields(V& v)
    {
        // The value has to be a number: 1.9 is cut to 1, while "1", true and null fail the whole
        // read.
        v.requiredEnumeration("type", type);
        v.required("id", id);
        v("name", name);
        // The attached value is a base member that clear() leaves alone, so an absent key keeps
        // the old value and only an explicit null removes it. A null is not written.
        v.optionalRaw("_attached", attached);
    }
    bool operator==(const Identified&) const = default;
};

// Key names chosen to show the order of output: keys are sorted by byte value, where upper case
// comes before the underscore and that before lower case.
class Ordered : public ConfigurationObject<Ordered> {
public:
    int32_t Zeta = 1;
    int32_t alpha = 2;
    std::vector<int32_t> list{1, 2};

    template <class V> void fields(V& v)
    {
        v("Zeta", Zeta);
        v("alpha", alpha);
        v("list", list);
        v.optionalRaw("_attached", attached);
    }
    bool operator==(const Ordered&) const = default;
};

// Parsed back so that the tests compare values and need not care about layout or key order.
json written(const Sample& s)
{
    return json::parse(s.serialize(-1));
}

// The value is raw JSON text, so a string needs its own quotes. An expected null marks a key that
// must be ignored.
struct ConversionCase {
    const char* key;
    const char* value;
    json expected;
};

TEST(ConfigurationObjectBase, ConversionTable)
{
    // Whole numbers too big for the member wrap around: 4294967297 is 2^32 + 1 and gives 1,
    // 3000000000 - 2^32 gives -1294967296, and 255 in eight bits gives -1. Fractions are cut
    // towards zero first, so -1.5 becomes -1 and then 4294967295 unsigned. The exception is 1e300,
    // which stops at the largest 64-bit value. Booleans count as numbers for integers and for the
    // float, but not for the double or the enumerations.
    const ConversionCase cases[] = {
        {"intervalMs", "\"20\"", 20000},
        {"intervalMs", "true", 1},
        {"intervalMs", "false", 0},
        {"intervalMs", "2.9", 2},
        {"intervalMs", "-2.9", -2},
        {"intervalMs", "null", 20000},
        {"intervalMs", "[1]", 20000},
        {"intervalMs", "4294967297", 1},
        {"intervalMs", "3000000000", -1294967296},
        {"u32", "-1", 4294967295u},
        {"u32", "-1.5", 4294967295u},
        {"u32", "true", 1},
        {"u16", "65537", 1},
        {"u16", "-1", 65535},
        {"i8", "255", -1},
        {"i8", "-2.9", -2},
        {"i64", "-9000000000", -9000000000LL},
        {"i64", "1e300", std::numeric_limits<int64_t>::max()},
        {"enabled", "1", true},
        {"enabled", "false", false},
        {"enabled", "\"false\"", true},
        {"mode", "true", 3},
        {"mode", "2.7", 2},
        {"mode", "99", 99},
        {"mode", "\"1\"", 3},
        {"colour", "false", 1}, // booleans are refused: the default (green), not 0
        {"colour", "0", 0},
        {"coefficient", "true", 1.75},
        {"coefficient", "2", 2.0},
        {"coefficient", "-0.25", -0.25},
        {"mix", "true", 1.0},
        {"mix", "false", 0.0},
        {"mix", "3", 3.0},
        {"mix", "\"x\"", 0.5},
        {"name", "5", "dflt"},
        {"name", "\"\"", ""},
        {"name", "\"héllo\"", "héllo"},
        {"IntervalMs", "5", nullptr}, // case differs: ignored, intervalMs keeps its default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        Sample s;
        ASSERT_TRUE(s.deserialize(std::string("{\"") + c.key + "\":" + c.value + "}"));
        json out = written(s);
        if (c.expected.is_null()) {
            EXPECT_EQ(out["intervalMs"], 20000);
            EXPECT_FALSE(out.contains(c.key));
        } else {
            EXPECT_EQ(out[c.key], c.expected);
        }
    }
}

TEST(ConfigurationObjectBase, UnsignedAndFloatWriting)
{
    Sample s;
    ASSERT_TRUE(s.deserialize(R"({"u32":-1,"mix":0.1})"));
    const std::string text = s.serialize(-1);
    // Written as an unsigned number; going through a signed type would give -1.
    EXPECT_NE(text.find("\"u32\":4294967295"), std::string::npos) << text;
    // The float is widened to a double before writing, so the digits show the float nearest to
    // 0.1.
    EXPECT_NE(text.find("\"mix\":0.10000000149011612"), std::string::npos) << text;

    // JSON has no form for these two values. They are written as null, and a null reads as the
    // default, so they do not survive a round trip.
    s.coefficient = std::nan("");
    s.mix = std::numeric_limits<float>::infinity();
    Sample back;
    ASSERT_TRUE(back.deserialize(s.serialize()));
    EXPECT_EQ(written(s)["coefficient"], nullptr);
    EXPECT_EQ(back.coefficient, 1.75);
    EXPECT_EQ(back.mix, 0.5f);
}

TEST(ConfigurationObjectBase, DeserializeRejectsBadTextAndLeavesObjectUntouched)
{
    // Besides a null pointer and empty or cut-off text, anything but white space after the value
    // is refused, and so are comments.
    const char* bad[] = {nullptr, "", "   ", "{} x", "{}}", "{} /* c */", "// c\n{}", "{", "{\"a\":}", "nul"};
    for (const char* text : bad) {
        SCOPED_TRACE(text ? text : "(null)");
        Sample s;
        // Values that differ from the defaults, so that both a clearing and a partial read would
        // show.
        s.intervalMs = 1;
        s.terms = {"keep"};
        s.attached = json{{"x", 1}};
        EXPECT_FALSE(s.deserialize(text));
        EXPECT_EQ(s.intervalMs, 1);
        EXPECT_EQ(s.terms, std::vector<std::string>{"keep"});
        EXPECT_EQ(s.attached, (json{{"x", 1}}));
    }
}

TEST(ConfigurationObjectBase, DeeplyNestedTextIsRefusedNotACrash)
{
    auto nested = [](std::size_t levels) {
        return R"({"intervalMs":5,"raw":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    Sample s;
    // kMaxJsonDepth - 1 arrays plus the object make exactly kMaxJsonDepth levels, the deepest text
    // accepted; one more array is refused below.
    ASSERT_TRUE(s.deserialize(nested(kMaxJsonDepth - 1))); // the object itself is one level
    EXPECT_EQ(s.intervalMs, 5);
    // Any result other than an empty object shows that the deepest text accepted can be written
    // again too.
    EXPECT_NE(s.serialize(), "{}");

    Sample deep;
    EXPECT_FALSE(deep.deserialize(nested(kMaxJsonDepth)));
    EXPECT_FALSE(deep.deserialize(nested(200000))); // copied into "raw" it would overflow the stack
    EXPECT_EQ(deep.intervalMs, 20000);
    EXPECT_TRUE(deep.raw.is_null());
}

// A text that is valid JSON but no object succeeds and behaves like {}: every key is absent. This
// holds only for classes without required keys.
TEST(ConfigurationObjectBase, WellFormedTextReadsAsDefaultsAndKeepsBaseMembers)
{
    for (const char* text : {" \n {} \t", "5", "[1,2]", "\"text\"", "null"}) {
        SCOPED_TRACE(text);
        Sample s;
        s.intervalMs = 1;
        s.attached = 42;
        s.exampleFilled = true;
        ASSERT_TRUE(s.deserialize(text));
        EXPECT_EQ(s.intervalMs, 20000);
        EXPECT_EQ(s.attached, 42);
        EXPECT_TRUE(s.isExampleFilled());
        // The reader's own default, not the 9 of the constructor: the visitor ran. The nested
        // object below was not visited, as its key is absent, and so stays at 0.
        EXPECT_EQ(s.onlyRead, 11);
        EXPECT_EQ(s.inner.encoder, 0);
    }
}

TEST(ConfigurationObjectBase, RequiredKeys)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"type":1,"id":"g1"})", true},
        {R"({"type":1.9,"id":"g1","name":"n"})", true},
        {R"({"id":"g1"})", false},
        {R"({"type":1})", false},
        {R"({"type":"1","id":"g1"})", false},
        {R"({"type":true,"id":"g1"})", false},
        {R"({"type":1,"id":5})", false},
        {R"({"type":null,"id":"g1"})", false},
        {"{}", false},
        {"5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Identified g;
        // A new object for each case, as only the result of the read is compared here.
        EXPECT_EQ(g.deserialize(c.text), c.ok);
    }
    Identified g;
    ASSERT_TRUE(g.deserialize(R"({"type":1.9,"id":"g1","name":"n"})"));
    EXPECT_EQ(g.type, 1);
    EXPECT_EQ(g.name, "n");
}

TEST(ConfigurationObjectBase, NestedObjectRule)
{
    // Present with any value: the nested reader runs, so its own defaults apply (21, not 0).
    for (const char* value : {"5", "null", "[1]", "{}", "\"x\""}) {
        SCOPED_TRACE(value);
        Sample s;
        ASSERT_TRUE(s.deserialize(std::string(R"({"inner":)") + value + "}"));
        // The value need not be an object. A number or null counts as present and is read as an
        // object without keys.
        EXPECT_EQ(s.inner.encoder, 21);
    }
    Sample s;
    ASSERT_TRUE(s.deserialize(R"({"inner":{"encoder":4,"label":"x"}})"));
    EXPECT_EQ(s.inner.encoder, 4);
    EXPECT_EQ(s.inner.label, "x");
    ASSERT_TRUE(s.deserialize(R"({})"));
    EXPECT_EQ(s.inner.encoder, 0); // absent: left as clear() set it

    // A nested object whose required key is missing stops there; the enclosing read goes on.
    ASSERT_TRUE(
        s.deserialize(R"({"translation":{"priority":4,"rx":{"address":"a","port":2}},"afterTranslation":[1,2]})"));
    EXPECT_EQ(s.translation.priority, 4);
    EXPECT_EQ(s.translation.rx.address, "a");
    // Reading stopped at the missing "tx", yet priority and rx above keep what was read before it.
    EXPECT_EQ(s.translation.tx, Address());
    EXPECT_EQ(s.shorts, (std::vector<uint16_t>{1, 2}));

    // A required nested key only has to be present.
    ASSERT_TRUE(s.deserialize(R"({"translation":{"priority":4,"rx":5,"tx":{"port":9}}})"));
    // Being 9 proves that reading went past "rx", whose value 5 is present but no object.
    EXPECT_EQ(s.translation.tx.port, 9);
}

TEST(ConfigurationObjectBase, VectorsAreAllOrNothing)
{
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {R"(["a",1])", {"old"}}, {"null", {"old"}}, {"\"a\"", {"old"}}, {"[]", {}}, {R"(["a","b"])", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> terms{"old"};
        // Called directly, without the clearing deserialize() does first, so a refused list shows
        // as the old contents. An empty array is a valid list and does replace them.
        getOptional("terms", terms, json::parse(std::string(R"({"terms":)") + c.value + "}"));
        EXPECT_EQ(terms, c.expected);
    }

    std::vector<Translation> list(1);
    list[0].priority = 8;
    // The second element lacks "tx". Its failure discards the first element as well, although that
    // one is complete, and the old list stays.
    getOptional("t", list, json::parse(R"({"t":[{"rx":{},"tx":{}},{"rx":{}}]})"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].priority, 8);
    getOptional("t", list, json::parse(R"({"t":[{"rx":{},"tx":{}},{"priority":3,"rx":{},"tx":{}}]})"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].priority, 3);

    // Elements of a class without required keys never fail: a non-object is a default element.
    Sample s;
    ASSERT_TRUE(s.deserialize(R"({"inners":[5,{"encoder":1}],"shorts":[65537,-1]})"));
    ASSERT_EQ(s.inners.size(), 2u);
    EXPECT_EQ(s.inners[0].encoder, 21);
    EXPECT_EQ(s.inners[1].encoder, 1);
    // Elements convert like single values: 65537 wraps to 1 and -1 to 65535 in sixteen bits.
    EXPECT_EQ(s.shorts, (std::vector<uint16_t>{1, 65535}));
}

TEST(ConfigurationObjectBase, ReaderDefaultsAndReadOrder)
{
    Sample s;
    ASSERT_TRUE(s.deserialize(R"({"intervalMs":300,"intervalMs":400})"));
    EXPECT_EQ(s.intervalMs, 400); // a repeated key: the last occurrence counts
    EXPECT_EQ(s.copyOfInterval, 400); // default taken from the key read before it
    EXPECT_EQ(s.onlyRead, 11);

    // The object still holds 11 from the read before; a value in the text takes precedence over
    // the reader's default.
    ASSERT_TRUE(s.deserialize(R"({"onlyRead":5})"));
    EXPECT_EQ(s.onlyRead, 5);
    EXPECT_FALSE(written(s).contains("onlyRead"));
}

TEST(ConfigurationObjectBase, ConditionalAndRawKeys)
{
    Sample s;
    // A null raw value leaves the key out altogether instead of writing null.
    EXPECT_FALSE(written(s).contains("raw"));
    ASSERT_TRUE(s.deserialize(R"({"raw":{"deep":[1,"x"]}})"));
    EXPECT_EQ(written(s)["raw"], json::parse(R"({"deep":[1,"x"]})"));

    Identified g;
    ASSERT_TRUE(g.deserialize(R"({"type":1,"id":"a","_attached":{"x":1}})"));
    EXPECT_EQ(g.attached, (json{{"x", 1}}));
    EXPECT_EQ(json::parse(g.serialize())["_attached"], (json{{"x", 1}}));
    ASSERT_TRUE(g.deserialize(R"({"type":1,"id":"a"})"));
    EXPECT_EQ(g.attached, (json{{"x", 1}})); // absent: kept, clear() does not reset it
    // Present with null differs from absent: the old value is replaced, and the key then
    // disappears from the output.
    ASSERT_TRUE(g.deserialize(R"({"type":1,"id":"a","_attached":null})"));
    EXPECT_TRUE(g.attached.is_null());
    EXPECT_FALSE(json::parse(g.serialize()).contains("_attached"));
}

TEST(ConfigurationObjectBase, SerializeLayoutAndKeyOrder)
{
    Ordered o;
    o.attached = "a";
    EXPECT_EQ(o.serialize(-1), R"({"Zeta":1,"_attached":"a","alpha":2,"list":[1,2]})");
    // Any negative indent means one line without spaces; zero, as below, still breaks lines but
    // does not indent them.
    EXPECT_EQ(o.serialize(-7), o.serialize(-1));
    EXPECT_EQ(o.serialize(2),
              "{\n  \"Zeta\": 1,\n  \"_attached\": \"a\",\n  \"alpha\": 2,\n  \"list\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(o.serialize(0), "{\n\"Zeta\": 1,\n\"_attached\": \"a\",\n\"alpha\": 2,\n\"list\": [\n1,\n2\n]\n}");
}

TEST(ConfigurationObjectBase, SerializeNamed)
{
    Sample s;
    const std::string named = s.serializeNamed(-1);
    EXPECT_EQ(named, "{\"sample\":" + s.serialize(-1) + "}");
    const std::string pretty = s.serializeNamed(2);
    // The wrapper itself is never laid out: the object follows its key directly, indented as if it
    // stood alone. rfind() from position 0 tests only the start of the text.
    EXPECT_EQ(pretty.rfind("{\"sample\":{\n  \"", 0), 0u) << pretty;
}

// Texts that are not UTF-8 come from file names, certificates and peers: each bad byte is written
// as U+FFFD and every other key stays.
TEST(ConfigurationObjectBase, InvalidUtf8IsReplacedAndEveryKeyKept)
{
    Sample s;
    // Two bytes that cannot occur in UTF-8, so two replacement characters are expected, one for
    // each.
    s.name = "ok\xff\xfe";
    // The last text is parsed and dumped again with the library's strict settings, which throw on
    // invalid UTF-8, so the bytes must already have been replaced.
    for (const std::string& text :
         {s.serialize(-1), s.serialize(2), json::parse(s.serializeNamed(-1))["sample"].dump()}) {
        json out = json::parse(text);
        EXPECT_EQ(out["name"], "ok\xef\xbf\xbd\xef\xbf\xbd") << text;
        EXPECT_EQ(out["intervalMs"], 20000) << text;
    }
    s.name = "é"; // valid multi-byte UTF-8 is written as is, not escaped
    EXPECT_NE(s.serialize(-1).find("\"name\":\"é\""), std::string::npos);
    s.inner.label = "\xc3"; // truncated sequence deep inside a nested object
    json out = json::parse(s.serialize(-1));
    EXPECT_EQ(out["inner"]["label"], "\xef\xbf\xbd");
    EXPECT_EQ(out["name"], "é");
}

TEST(ConfigurationObjectBase, RoundTripGivesEqualMembers)
{
    Sample s;
    // The values differ from the defaults, so a key lost in writing would show. copyOfInterval is
    // 1 while intervalMs is -5, so it has to come from its own key and not from its computed
    // default.
    ASSERT_TRUE(s.deserialize(
        R"({"intervalMs":-5,"u32":4000000000,"u16":300,"i8":-100,"i64":-9000000000,"enabled":false,"mode":-4,
            "colour":0,"coefficient":0.3,"mix":0.1,"name":"n","copyOfInterval":1,"inner":{"encoder":2,"label":"l"},
            "terms":["x",""],"shorts":[1],"inners":[{"encoder":3}],
            "translation":{"priority":1,"rx":{"address":"r","port":1},"tx":{"address":"t","port":2}},
            "translations":[{"rx":{},"tx":{}}],"raw":[null]})"));
    Sample back;
    ASSERT_TRUE(back.deserialize(s.serialize(2)));
    EXPECT_EQ(back.onlyRead, 11); // read-only key comes back with the reader's default
    back.onlyRead = s.onlyRead;
    EXPECT_TRUE(back == s);
    // A change inside an element of a nested vector must make the objects differ, which shows how
    // deep the comparison goes.
    back.translations[0].rx.port = 1;
    EXPECT_FALSE(back == s);
}

TEST(ConfigurationObjectBase, CopyMoveAndClearKeepBaseMembers)
{
    Sample s;
    s.name = "moved";
    s.terms = {"a"};
    s.attached = json{{"k", "v"}};
    // For this class it only sets the flag: the name given above is still there after the move
    // below.
    s.fillWithExampleValues();
    EXPECT_TRUE(s.isExampleFilled());
    EXPECT_EQ(s.describe(), "");

    Sample copy(s);
    EXPECT_EQ(copy.attached, s.attached);
    EXPECT_TRUE(copy.isExampleFilled());

    Sample moved(std::move(s));
    EXPECT_EQ(moved.name, "moved");
    // The moved-from object is read on purpose: its own members are emptied, while those of the
    // base are copied and stay in the source.
    EXPECT_TRUE(s.name.empty());
    EXPECT_TRUE(s.terms.empty());
    EXPECT_EQ(s.attached, (json{{"k", "v"}})); // the source keeps its base members
    EXPECT_TRUE(s.isExampleFilled());

    Sample target;
    target = std::move(moved);
    EXPECT_EQ(target.attached, (json{{"k", "v"}}));
    EXPECT_EQ(moved.attached, (json{{"k", "v"}}));

    // Resets the members to the constructor's values but leaves the attached value and the example
    // flag.
    target.clear();
    EXPECT_EQ(target.name, "dflt");
    EXPECT_TRUE(target.terms.empty());
    EXPECT_EQ(target.attached, (json{{"k", "v"}}));
    EXPECT_TRUE(target.isExampleFilled());
}

TEST(ConfigurationObjectBase, JsonConversionThroughAdl)
{
    Ordered o;
    o.alpha = 9;
    // The conversion finds the class's to_json by the type of its argument, so a configuration
    // object can be put straight into a json value.
    json j = o;
    EXPECT_EQ(j["alpha"], 9);
    Ordered back;
    // The call returns nothing: a string where a number belongs gives alpha its default 2, and the
    // other key is still read.
    from_json(json::parse(R"({"alpha":"nine","Zeta":4})"), back);
    EXPECT_EQ(back.alpha, 2);
    EXPECT_EQ(back.Zeta, 4);
}

} // namespace

} // namespace ConfigurationObjectBaseTests
