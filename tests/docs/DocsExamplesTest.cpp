// The JSON examples of the guides under docs/ are read by the readers an operator's files go
// through: a fenced block tagged ```json <kind> is loaded with that kind's reader and must name only
// keys the reader knows, so a renamed or dropped key fails here before an operator copies it. Every
// other ```json block must at least be one whole JSON text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/timeline/TimelineDatabase.hpp"
#include "engine/timeline/TimelineManager.hpp"
#include "engine/timeline/TimelineQueryParameters.hpp"
#include "recorder/OrlStopGuard.hpp"
#include "shared/config/EnginePolicy.hpp"
#include "shared/config/Group.hpp"
#include "shared/config/OrlServerConfiguration.hpp"
#include "shared/config/Quaystone.hpp"
#include "shared/descriptors/DeviceDescriptors.hpp"
#include "tests/docs/FencedExamples.hpp"

namespace DocsExamplesTests {

namespace {

namespace CO = ConfigurationObjects;
using Json = nlohmann::json;

// Walks a configuration class's field list beside one JSON object, the way the reader does, and
// collects the keys of that object (and of every nested object it descends into) that the list
// does not name.
class UnknownKeyFinder {
public:
    // Both flags belong to the visitor's side of fields(); no class this finder walks asks for
    // writing today.
    static constexpr bool reading = true;
    [[maybe_unused]] static constexpr bool writing = false;

    UnknownKeyFinder(const Json& j, std::string where, std::vector<std::string>& unknown)
        : j_(j), where_(std::move(where)), unknown_(unknown)
    {
    }

    template <class T>
    static void check(const Json& j, const std::string& where, std::vector<std::string>& unknown,
                      std::set<std::string> readByHand = {})
    {
        if (!j.is_object())
            return;
        UnknownKeyFinder finder(j, where, unknown);
        finder.known_ = std::move(readByHand);
        T scratch;
        scratch.fields(finder);
        finder.reportUnknown();
    }

    template <class T, class... D> void operator()(const char* key, T&, D&&...) { visit<T>(key); }
    template <class... D> void enumeration(const char* key, int32_t&, D...) { known_.insert(key); }
    template <class T> void required(const char* key, T&) { visit<T>(key); }
    void requiredEnumeration(const char* key, int32_t&) { known_.insert(key); }
    template <class T, class... D> void readOnly(const char* key, T&, D&&...) { visit<T>(key); }
    template <class T, class... D> void writeIf(bool, const char* key, T&, D&&...) { visit<T>(key); }
    template <class... D> void enumerationIf(bool, const char* key, int32_t&, D...) { known_.insert(key); }
    void optionalRaw(const char* key, Json&) { known_.insert(key); }
    bool has(const char* key) const { return j_.contains(key); }
    const Json& json() const { return j_; }

private:
    template <class T> struct VectorOf {
        using type = void;
    };
    template <class T, class A> struct VectorOf<std::vector<T, A>> {
        using type = T;
    };

    template <class T> void visit(const char* key)
    {
        known_.insert(key);
        auto it = j_.find(key);
        if (it == j_.end())
            return;
        const std::string where = where_ + "." + key;
        if constexpr (std::is_base_of_v<CO::ConfigurationObjectBase, T>) {
            check<T>(*it, where, unknown_);
        } else if constexpr (!std::is_void_v<typename VectorOf<T>::type>) {
            using Element = typename VectorOf<T>::type;
            if constexpr (std::is_base_of_v<CO::ConfigurationObjectBase, Element>) {
                if (it->is_array())
                    for (size_t i = 0; i < it->size(); ++i)
                        check<Element>((*it)[i], where + "[" + std::to_string(i) + "]", unknown_);
            }
        }
    }

    void reportUnknown()
    {
        for (const auto& item : j_.items())
            if (known_.count(item.key()) == 0)
                unknown_.push_back(where_ + "." + item.key());
    }

    const Json& j_;
    std::string where_;
    std::vector<std::string>& unknown_;
    std::set<std::string> known_;
};

using FencedExamples::Example;

// What one kind of example must read as; a non-empty result names what went wrong.
using KindCheck = std::function<std::vector<std::string>(const Json&, const std::string& text)>;

template <class T>
std::vector<std::string> readAs(const Json& j, const std::string& text, std::set<std::string> readByHand = {})
{
    std::vector<std::string> problems;
    T object;
    if (!object.deserialize(text))
        problems.push_back("the reader refuses it");
    UnknownKeyFinder::check<T>(j, "", problems, std::move(readByHand));
    return problems;
}

const std::map<std::string, KindCheck>& kinds()
{
    static const std::map<std::string, KindCheck> table = {
        // "nsm" is read by hand, as a whole node or as its state-machine settings alone.
        {"orld-conf",
         [](const Json& j, const std::string& t) { return readAs<CO::OrlServerConfiguration>(j, t, {"nsm"}); }},
        {"policy", [](const Json& j, const std::string& t) { return readAs<CO::EnginePolicy>(j, t); }},
        {"group", [](const Json& j, const std::string& t) { return readAs<CO::Group>(j, t); }},
        {"relay-member", [](const Json& j, const std::string& t) { return readAs<CO::Quaystone>(j, t); }},
        {"network-device",
         [](const Json& j, const std::string& t) { return readAs<CO::NetworkDeviceDescriptor>(j, t); }},
        {"timeline-query", [](const Json& j, const std::string& t) { return readAs<TimelineQueryParameters>(j, t); }},
        {"groups",
         [](const Json& j, const std::string& t) {
             std::vector<std::string> problems;
             CO::OrlGroupsConfiguration groups;
             std::string error;
             if (!groups.deserialize(t, &error))
                 problems.push_back("the reader refuses it: " + error);
             for (const auto& item : j.items())
                 if (item.key() != "groups")
                     problems.push_back("." + item.key());
             if (j.contains("groups") && j["groups"].is_array())
                 for (size_t i = 0; i < j["groups"].size(); ++i)
                     UnknownKeyFinder::check<CO::Group>(j["groups"][i], ".groups[" + std::to_string(i) + "]", problems);
             return problems;
         }},
    };
    return table;
}

TEST(DocsExamplesTest, EveryJsonExampleReadsWithItsReaderAndNamesOnlyKnownKeys)
{
    const std::vector<Example> examples = FencedExamples::allGuides();
    ASSERT_FALSE(examples.empty());
    std::map<std::string, int> checkedByKind;
    for (const Example& example : examples) {
        SCOPED_TRACE(example.file + ":" + std::to_string(example.line));
        Json j;
        ASSERT_TRUE(CO::parseJson(example.text.c_str(), j)) << "not one whole JSON text:\n" << example.text;
        if (example.kind.empty())
            continue;
        auto kind = kinds().find(example.kind);
        ASSERT_NE(kind, kinds().end()) << "unknown example kind '" << example.kind << "'";
        for (const std::string& problem : kind->second(j, example.text))
            ADD_FAILURE() << example.kind << " example: " << (problem.front() == '.' ? "unknown key " : "") << problem;
        ++checkedByKind[example.kind];
    }
    // The guides show each kind at least once; an example that lost its tag would go unchecked.
    for (const auto& kind : kinds())
        EXPECT_GT(checkedByKind[kind.first], 0) << "no example of kind " << kind.first;
}

// The finder itself: a key the reader does not know is found at any depth, known ones are not.
TEST(DocsExamplesTest, FinderNamesUnknownKeysAtEveryDepth)
{
    const Json group = {{"id", "g"},
                        {"type", 1},
                        {"rx", {{"address", "239.1.1.1"}, {"port", 5000}, {"prot", 1}}},
                        {"quaystones", {{{"host", {{"address", "h"}}}, {"protcol", 2}}}},
                        {"txAudio", {{"encoder", 1}}},
                        {"colour", "red"}};
    std::vector<std::string> unknown;
    UnknownKeyFinder::check<CO::Group>(group, "", unknown);
    EXPECT_EQ(unknown, (std::vector<std::string>{".rx.prot", ".quaystones[0].protcol", ".colour"}));
}

// What the operator's guide says of the start, the stop and grooming, in the figures the program
// runs by: a figure changed in the code and not in the guide fails here.
TEST(DocsExamplesTest, TheGuidesFiguresOfTheStartTheStopAndGroomingAreThePrograms)
{
    std::ifstream in(FencedExamples::sourcePath("docs/orld.md"));
    std::stringstream read;
    read << in.rdbuf();
    // The guide's lines are wrapped: words are compared with single spaces between them.
    std::string guide;
    for (char c : read.str()) {
        const char spaced = c == '\n' ? ' ' : c;
        if (spaced != ' ' || (!guide.empty() && guide.back() != ' '))
            guide += spaced;
    }
    const auto seconds = [](int64_t ms) { return std::to_string(ms / 1000) + " s"; };
    const std::string batch = std::to_string(TimelineManager::rebuildBatchFiles);
    const auto thousands = [](size_t n) {
        std::string text = std::to_string(n);
        for (size_t at = text.size(); at > 3; at -= 3)
            text.insert(at - 3, ",");
        return text;
    };
    const std::string statements[] = {
        // A stop during the start.
        "A stop asked for at any point of a start is answered within the same " + seconds(OrlStopGuard::hungStopMs),
        "a rebuild of the index stops after the batch of " + batch + " recordings it is writing",
        "the listing looks for the stop every " + thousands(TimelineManager::scanStopCheckFiles) + " entries",
        "a start that has not returned " + seconds(OrlStopGuard::maxStopMs) + " after the stop was asked for is ended",
        "comes once it has run " + seconds(OrlStopGuard::hungStopMs),
        // The rebuild.
        "It goes in batches of " + batch + " recordings",
        // Grooming.
        "the first one interval after the start. The engine offers grooming every "
            + seconds(Engine::groomingOfferPeriodMs) + ", so a value below "
            + std::to_string(Engine::groomingOfferPeriodMs / 1000) + " grooms every "
            + seconds(Engine::groomingOfferPeriodMs),
        "the first time one interval after the start; the engine offers grooming every "
            + seconds(Engine::groomingOfferPeriodMs),
        // The stop's guard.
        "a stop that takes more than " + seconds(OrlStopGuard::hungStopMs) + " (up to "
            + seconds(OrlStopGuard::maxStopMs) + " while recordings are still being saved",
        "The longest stop the guard lets run is thus " + seconds(OrlStopGuard::longestStopMs),
        "takes a step (reads a recording, writes a row, commits its batch) at least every "
            + seconds(OrlStopGuard::rebuildQuietMs) + ", and " + seconds(OrlStopGuard::rebuildQuietMs)
            + " after it ends, up to " + seconds(OrlStopGuard::maxStopMs) + " in all",
        // The index's upkeep leaves its margin once.
        "and " + std::to_string(TimelineDatabase::roomMarginBytes >> 20)
            + " MB more (a file system that holds both "
              "the index and the temporary folder must hold both writes, and the "
            + std::to_string(TimelineDatabase::roomMarginBytes >> 20) + " MB once)",
    };
    for (const std::string& statement : statements)
        EXPECT_NE(std::string::npos, guide.find(statement)) << "docs/orld.md does not say: " << statement;
}

} // namespace

} // namespace DocsExamplesTests
