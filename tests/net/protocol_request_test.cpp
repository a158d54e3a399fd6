/*
 * Unit tests of the launcher request classes that use no network. They cover how TestRequest
 * builds its URL from the server base chosen by the command-line manager, how caller values are
 * percent-encoded into single path segments, and the fixed shape of the request. They also cover
 * the per-type IP-address cache, mirror lookup, request-body serialisation and the common
 * identifier helpers. chooseEnvironment must run before a request is built, and tests that change
 * the global mirror table restore it through MirrorTableGuard.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/commandline_manager.h"
#include "net/mirror_table.h"
#include "net/net_test_env.h"
#include "net/test_request.h"
#include "platform/machine_info.h"

namespace {

using namespace KOVA::Protocol;
using KOVA::Core::JsonContainer;
using KOVA::Core::KOVAJson;
using KOVA::Core::URL;
using kova_net_test::TestRequest;
using kova_net_test::TestResponse;

// A host with a port, so the expected URLs also show that the port is carried past the environment
// prefix.
const char* const kApiHost = "api.example.test:9443";

void chooseEnvironment(const std::string& environment)
{
    // Set before setServerUrls so the URLs it builds use this host.
    setenv("LAUNCHER_API_HOST", kApiHost, 1);
    std::map<std::string, std::string> arguments{{"envi", environment}};
    // The "envi" argument picks the host prefix: DEV gives dev-, TEST test-, SANDBOX sandbox- and
    // LIVE(REAL) none, as the expected bases show.
    KOVA::Core::LauncherCommandlineManager::getInstance()->setServerUrls(arguments);
}

TEST(LauncherRequestTest, URLIsTheBaseURLFollowedByThePath)
{
    const struct {
        const char* environment;
        const char* base;
    } cases[] = {
        {"DEV", "https://dev-api.example.test:9443"},
        {"SANDBOX", "https://sandbox-api.example.test:9443"},
        {"LIVE(REAL)", "https://api.example.test:9443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        chooseEnvironment(c.environment);
        const TestRequest request("abc", "1.0");

        const std::string expected = std::string(c.base) + "/apps/abc/versions/1.0/W/progress";
        EXPECT_EQ(request.getURL().toString(), expected);
        // For this plain path the encoded and the decoded forms agree; the next test covers values
        // where they differ.
        EXPECT_EQ(request.getURL().toEncodedString(), expected);
        // getPath returns the unencoded path, so the base plus the path rebuilds the whole URL
        // text.
        EXPECT_EQ(request.getURL().toString(), c.base + request.getPath());
    }
}

TEST(LauncherRequestTest, CallerValuesStayOnePathSegmentEach)
{
    chooseEnvironment("TEST");
    const std::string base = "https://test-api.example.test:9443/apps/";
    const struct {
        const char* name;
        std::string appId;
        std::string version;
        std::string encodedTail;  // after "/apps/"
    } cases[] = {
        {"slash", "a/b", "1.0", "a%2Fb/versions/1.0/W/progress"},
        {"query and fragment", "x?y#z", "1", "x%3Fy%23z/versions/1/W/progress"},
        {"dot segments", "..", ".", "%2E%2E/versions/%2E/W/progress"},
        {"dots inside a value", "a..b", "1.0.0", "a..b/versions/1.0.0/W/progress"},
        {"blank and percent", "a b%41", "1", "a%20b%2541/versions/1/W/progress"},
        {"utf-8", "\xC3\xBC", "1", "%C3%BC/versions/1/W/progress"},
        {"traversal attempt", "../../uploads/x", "1", "..%2F..%2Fuploads%2Fx/versions/1/W/progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestRequest request(c.appId, c.version);
        const URL url = request.getURL();

        // Encoding keeps '/', '?', '#', '%', blanks and UTF-8 bytes inside one segment. A value
        // made only of dots becomes %2E, so it does not act as a dot segment, while dots inside a
        // longer value stay literal.
        EXPECT_EQ(url.toEncodedString(), base + c.encodedTail);
        // The decoded path gives back the raw caller values, so encoding loses nothing in any of
        // these cases.
        EXPECT_EQ(url.getPath(), "/apps/" + c.appId + "/versions/" + c.version + "/W/progress");
    }
}

TEST(LauncherRequestTest, FixedRequestShape)
{
    TestRequest request("abc", "1.0");
    // The parameter is stored on the base class, but TestRequest's own getURLParameters reports
    // none, so it does not reach the request.
    request.setUrlParam({{"k", "v"}});

    EXPECT_EQ(request.getMethod(), KOVA::Core::HTTPMethod::Get);
    EXPECT_EQ(request.getBody(), "");
    EXPECT_TRUE(request.getHeaders().empty());
    EXPECT_TRUE(request.getURLParameters().empty());
    // The qualified call reaches the ProtocolRequest version, which does hold the stored
    // parameter.
    EXPECT_EQ(request.ProtocolRequest::getURLParameters(),
              (std::map<std::string, std::string>{{"k", "v"}}));
    // A vector with one empty string, not an empty vector.
    EXPECT_EQ(request.getExtraTexts(), std::vector<std::string>{""});
    // No response exists until the request has been sent.
    EXPECT_EQ(request.getResponse(), nullptr);
}

TEST(LauncherRequestTest, SetParamsNeedsBothValues)
{
    TestRequest request;
    // With only one value setParams throws std::out_of_range; with both, the path is rebuilt from
    // the new values.
    EXPECT_THROW(request.setParams({"abc"}), std::out_of_range);
    request.setParams({"abc", "2.0"});
    EXPECT_EQ(request.getPath(), "/apps/abc/versions/2.0/W/progress");
}

// A response type of its own gives a request type with an address cache that
// no other test has touched.
class FreshCacheResponse : public TestResponse {
public:
    using TestResponse::TestResponse;
};

class FreshCacheRequest : public Launcher<FreshCacheResponse> {
public:
    void setParams(const std::vector<std::string>&) override {}
    // Puts the cached address into the path, showing that getPath can use it.
    std::string getPath() const override { return "/ip/" + getIP(); }
};

TEST(LauncherRequestTest, AddressCacheIsFilledOnceAndPerRequestType)
{
    // Expected value: the local address converted to its integer form and printed in decimal.
    const std::string local = std::to_string(KOVA::Platform::Misc::getIntegerIPAddress(
        KOVA::Platform::Misc::getLocalIPaddress()));
    FreshCacheRequest fresh;
    EXPECT_EQ(fresh.getIP(), local);
    EXPECT_EQ(fresh.getPath(), "/ip/" + local);

    TestRequest other;
    // setIP writes the cache shared by all TestRequest objects, and -1 read back as an unsigned
    // 32-bit number prints as 4294967295, even for a newly built request.
    other.setIP(-1);
    EXPECT_EQ(other.getIP(), "4294967295");
    EXPECT_EQ(TestRequest().getIP(), "4294967295");
    // FreshCacheRequest has a cache of its own, so it still shows the local address.
    EXPECT_EQ(FreshCacheRequest().getIP(), local);

    // Zero is stored and returned as "0"; it is not treated as an unset cache.
    other.setIP(0);
    EXPECT_EQ(other.getIP(), "0");
}

class MirrorTableGuard : public ::testing::Test {
protected:
    // Saves the process-wide table before each test and stores it back afterwards, so entries set
    // by a test do not reach other tests.
    void SetUp() override { saved_ = URLMirrorDataMap::getMirrorServer(); }
    void TearDown() override { URLMirrorDataMap::storeMirrorServer(saved_); }

private:
    URLMirrorDataMap::MirrorMap saved_;
};

using LauncherMirrorTest = MirrorTableGuard;

TEST_F(LauncherMirrorTest, MirrorURLComesFromTheTableByHostAndPath)
{
    chooseEnvironment("DEV");
    // Keys are the host without its port plus the path; the second entry maps to an empty value.
    URLMirrorDataMap::storeMirrorServer(
        {{"dev-api.example.test/apps/abc/versions/1.0/W/progress",
          "mirror.example.test:7443/apps/abc/versions/1.0/W/progress"},
         {"dev-api.example.test/apps/empty/versions/1/W/progress", ""}});

    // The https scheme is added to the table value, which has none.
    EXPECT_EQ(TestRequest("abc", "1.0").getMirrorUrl().toString(),
              "https://mirror.example.test:7443/apps/abc/versions/1.0/W/progress");
    // A path missing from the table and an entry with an empty value both give an empty URL.
    EXPECT_TRUE(TestRequest("abd", "1.0").getMirrorUrl().isEqual(URL()));
    EXPECT_TRUE(TestRequest("empty", "1").getMirrorUrl().isEqual(URL()));
}

TEST(ProtocolJsonRequestTest, BuildRequestBodySerialisesTheParametersIntoTheDebugLog)
{
    const struct {
        const char* name;
        std::map<std::string, std::any> parameters;
        std::string body;
    } cases[] = {
        {"no parameters", {}, "null"},
        {"text and number", {{"b", 1}, {"a", std::string("x")}}, R"({"a":"x","b":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRequest request("abc", "1.0");
        for (const auto& [key, value] : c.parameters)
            request.setParameter(key, value);

        kova_net_test::DebugLogCapture capture;
        // buildRequestBody serialises the set parameters into the request body and writes it to
        // the debug log after a "<<request body>>" line; with no parameters the body is JSON null.
        request.buildRequestBody();
        const auto lines = capture.finish();

        EXPECT_EQ(request.getRequestBody(), c.body);
        // TestRequest's getBody stays empty; the built body is read through getRequestBody.
        EXPECT_EQ(request.getBody(), "");
        EXPECT_EQ(lines, (std::vector<std::string>{"<<request body>>", c.body}));
    }
}

// Returns a distinct fixed value for each identifier, so each one can be told apart in the output.
class FakeIdentifiers : public ICommonIdentifierProvider {
public:
    bool isAgeGateU13() const override { return true; }
    std::string getAnalyticsId() const override { return "an"; }
    std::string getDeviceCountry() const override { return "dc"; }
    std::string getGameLanguage() const override { return "gl"; }
    std::string getKovaCountry() const override { return "kc"; }
    std::string getLanguage() const override { return "ko"; }
    std::string getSdkVersion() const override { return "sv"; }
    std::string getServerId() const override { return "si"; }
    std::string getAppVersion() const override { return "av"; }
    std::string getInterfaceVersion() const override { return "iv"; }
    JsonContainer getTimezone() const override
    {
        JsonContainer zone;
        zone.set("offset", 9);
        return zone;
    }
    std::map<std::string, std::any> getCustomIdentifiers() const override { return {}; }
};

// Twelve members in key order; language_tag repeats the value of getLanguage.
const char* const kIdentifierMembers =
    R"("age_gate_u13":true,"analytics_id":"an","app_version":"av","device_country":"dc",)"
    R"("game_language":"gl","interface_version":"iv","kova_country":"kc","language":"ko",)"
    R"("language_tag":"ko","sdk_version":"sv","server_id":"si","timezone":{"offset":9})";

TEST(CommonIdentifierTest, BothFormsWriteTheTwelveIdentifiers)
{
    FakeIdentifiers provider;

    KOVAJson json = KOVAJson::makeObject();
    // A key that is already there is overwritten by the provider's language.
    json["language"] = KOVAJson("replaced");
    appendCommonIdentifier(json, provider);
    EXPECT_EQ(json.serialize(), std::string("{") + kIdentifierMembers + "}");

    JsonContainer container;
    container.set("zz", 1);
    appendCommonIdentifier(container, provider);
    // The container keeps its own member zz, which sorts after the identifiers.
    EXPECT_EQ(container.serialize(), std::string("{") + kIdentifierMembers + ",\"zz\":1}");

    const auto map = ICommonIdentifierProviderToMap(provider);
    // The map form has ten entries: it leaves out language_tag and interface_version.
    EXPECT_EQ(map.size(), 10u);
    EXPECT_EQ(map.count("language_tag"), 0u);
    EXPECT_EQ(map.count("interface_version"), 0u);
}

TEST(CommonIdentifierTest, RequestBodyTakesIdentifiersFromALiveProviderOnly)
{
    auto provider = std::make_shared<FakeIdentifiers>();
    const struct {
        const char* name;
        std::string key;
        bool withProvider;
        std::string body;
    } cases[] = {
        {"top level", "", true, std::string("{") + kIdentifierMembers + ",\"p\":1}"},
        {"under a key, merged with what is there", "common", true,
         std::string(R"({"common":{)") + kIdentifierMembers + R"(,"old":2},"p":1})"},
        {"no provider, top level", "", false, R"({"p":1})"},
        {"no provider, under a key", "common", false, R"({"common":{"old":2},"p":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRequest request;
        // appendIdentifiers and identifierKey are set directly on the request; an empty key puts
        // the identifiers at the top level of the body.
        request.appendIdentifiers = true;
        request.identifierKey = c.key;
        request.setParameter("p", 1);
        if (!c.key.empty())
            request.setParameter(c.key, std::map<std::string, std::any>{{"old", 2}});
        // Without a provider the body holds just the parameters, as the last two cases expect.
        if (c.withProvider)
            request.setCommonIdentifierProvider(provider);

        request.buildRequestBody();
        // Members come out in key order.
        EXPECT_EQ(request.getRequestBody(), JsonContainer(c.body).serialize());
    }
}

TEST(CommonIdentifierTest, AppendURLparametersWritesTextsOverEqualKeys)
{
    JsonContainer target;
    target.set("a", 1);
    // Values from the map replace the existing "a", and new keys are added.
    appendURLparameters(target, {{"a", "x"}, {"b", "y"}});
    EXPECT_EQ(target.serialize(), R"({"a":"x","b":"y"})");
}

TEST(ContainerToJsonTest, ValuesConvertByTheTypeTheyHold)
{
    const struct {
        const char* name;
        std::any value;
        std::string member;  // serialised value of member "v"
    } cases[] = {
        {"const char*", static_cast<const char*>("t"), R"("t")"},
        {"string", std::string("s"), R"("s")"},
        {"bool", false, "false"},
        {"int", 7, "7"},
        {"long", 8L, "8"},
        {"long long", 9LL, "9"},
        {"double", 2.5, "2.5"},
        {"nullptr", nullptr, "null"},
        {"no value", std::any(), "null"},
        {"float", 1.5f, "null"},
        {"unsigned", 3u, "null"},
        {"a container", JsonContainer(), "null"},
        {"array", std::vector<std::any>{1, std::string("a"), 3u}, R"([1,"a",null])"},
        {"object", std::map<std::string, std::any>{{"k", true}}, R"({"k":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonContainer container;
        container.set("v", c.value);
        // const char*, string, bool, int, long, long long and double become JSON scalars. Float,
        // unsigned, nullptr, an empty any and a nested container become null. Vectors and
        // string-keyed maps convert element by element with the same rules.
        EXPECT_EQ(containerToJson(container).serialize(), "{\"v\":" + c.member + "}");
    }
    // An empty container gives an empty object.
    EXPECT_EQ(containerToJson(JsonContainer()).serialize(), "{}");
}

}  // namespace
