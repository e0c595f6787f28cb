// Cloud protocols and sessions: acquisition by name through the process-wide holder, with test
// plug-ins built by the suite (each scenario runs in a fresh process, since the holder and the
// loaded plug-ins live for the process), the default protocol's sessions, and the base session's
// requests against a scripted HTTP server.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CloudServices/CloudServices.h"
#include "core/Errors.h"
#include "support/Eventually.h"
#include "support/RecordingLogger.h"
#include "support/ScriptedHttpServer.h"

using namespace CloudServices;

namespace {

// Drives the cloud protocol holder, the default protocol and the base session through their public
// calls. The holder scenarios run in child processes: doAcquire either yields a plug-in's protocol
// or falls back to the makeDefault callback, and the outcome is read from defaultsMade, the
// plug-in's own call counters and the recorded log. The session tests stay in the test process,
// where requests complete only while runUntil drives the fixture's io_context. Most of the rules
// checked concern lifetime: who owns a protocol, when it is destroyed, and what may outlive it.
std::string const moduleDir = KOVRA_TEST_MODULE_DIR;

// A snapshot of a plug-in's call counts. All three stay zero if the library is not loaded or does
// not export kovraTestCounters, so a zero can also mean that the library never came in.
struct Counters {
    int initialize = 0;
    int getProtocol = 0;
    int destroy = 0;
};

// Reads the plug-in's counters through the handle the loader already holds (RTLD_NOLOAD).
Counters counters(std::string const& path)
{
    Counters c;
    // With RTLD_NOLOAD a library that is not resident gives null instead of being loaded, so
    // looking at the counters cannot change what a scenario is measuring.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return c;
    auto read = reinterpret_cast<void (*)(int*, int*, int*)>(dlsym(handle, "kovraTestCounters"));
    if (read)
        read(&c.initialize, &c.getProtocol, &c.destroy);
    // A successful dlopen adds a reference even with RTLD_NOLOAD. This gives it back, leaving the
    // loader's own hold as it was.
    dlclose(handle);
    return c;
}

// Counts calls of makeDefault. A scenario sees it start from 0 because it runs in its own process,
// so the checks can use absolute numbers.
int defaultsMade = 0;

// The factory handed to doAcquire for when no plug-in protocol is to be had. It initialises the
// protocol before returning it and gives the caller a raw pointer to take over.
ICloudProtocol* makeDefault(Zelm::ILogger* logger, char const* directory)
{
    ++defaultsMade;
    auto* protocol = new DefaultProtocol();
    protocol->Initialize(logger, directory);
    return protocol;
}

// One owner: the two pointers share their count, so the object is destroyed once.
bool sameOwner(boost::shared_ptr<ICloudProtocol> const& a, boost::shared_ptr<ICloudProtocol> const& b)
{
    // Comparing the pointers would not do: two shared_ptrs made separately from one raw pointer
    // are equal, yet each would destroy the object. owner_before compares the shared counts
    // instead. The test of a keeps two empty pointers from passing as one owner.
    return a && !a.owner_before(b) && !b.owner_before(a);
}

std::string freshDirectory()
{
    // Must be a writable array, not a pointer to a literal, since mkdtemp puts the generated name
    // in place of the X characters.
    char pattern[] = "/tmp/kovra-cloud-XXXXXX";
    return mkdtemp(pattern);
}

// Runs a scenario in a child process and exits with its verdict, so that each one starts with an
// empty holder and no plug-in loaded.
#define IN_FRESH_PROCESS(body)                                                                                        \
    EXPECT_EXIT(                                                                                                      \
        {                                                                                                             \
            std::string failure;                                                                                      \
            [&failure] { body }();                                                                                    \
            if (!failure.empty())                                                                                     \
                std::cerr << "FAILED: " << failure << std::endl;                                                      \
            std::exit(failure.empty() ? 0 : 1);                                                                       \
        },                                                                                                            \
        ::testing::ExitedWithCode(0), "")

// Usable only inside IN_FRESH_PROCESS: it needs that macro's failure string, and its return leaves
// the scenario's lambda at the first condition that does not hold. The condition's text then goes
// to stderr and the child exits with 1. The gtest assertions would not serve here, as failures
// recorded in the child do not reach the parent.
#define CHECK(condition)                                                                                              \
    do {                                                                                                              \
        if (!(condition)) {                                                                                           \
            failure = #condition;                                                                                     \
            return;                                                                                                   \
        }                                                                                                             \
    } while (false)

class CloudProtocols : public ::testing::Test {
protected:
    // In this style the child starts the test binary anew and runs up to the death test, rather
    // than carrying on from a fork of the parent. It has to be set before the first EXPECT_EXIT,
    // hence in SetUp.
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

// The makeDefault count tells the cases apart. EZVIZ falls back and makes one; "base" returns that
// same object, so the count stays 1; "foo" twice makes two more, giving 3, so an unknown name is
// not served from the cached base. The log shows one load failure up to then, because "foo" tried
// no library.
TEST_F(CloudProtocols, AnAbsentPluginLeavesTheCallerWithItsDefaultProtocolCachedAsBase)
{
    // The macro takes a single argument and braces do not shield commas from the preprocessor, so
    // a scenario must keep its commas inside parentheses: one variable per declaration, for
    // instance.
    IN_FRESH_PROCESS({
        std::string const dir = freshDirectory();
        KovraTest::RecordingLogger logger;
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, dir.c_str());
        auto first = holder.doAcquire("EZVIZ", makeDefault);
        CHECK(first && first->GetName() == "base");
        CHECK(logger.countContaining("Failed to load potocol: Can`t load " + dir + "/libEZVIZ.so, error = ") == 1);
        auto base = holder.doAcquire("base", makeDefault);
        CHECK(base == first);
        CHECK(defaultsMade == 1);
        // A name outside the table touches no plug-in and makes a new default protocol each time.
        auto foo = holder.doAcquire("foo", makeDefault);
        auto again = holder.doAcquire("foo", makeDefault);
        CHECK(foo && again && foo != again && defaultsMade == 3);
        CHECK(logger.countContaining("Failed to load potocol") == 1);
        // The first caller's logger is not written to once that caller has let it go.
        holder.forgetLogger(&logger);
        holder.doAcquire("ezviz", makeDefault);
        CHECK(logger.countContaining("Failed to load potocol") == 1);
        KovraTest::RecordingLogger later;
        holder.doAcquire("ezviz", makeDefault, &later);
        CHECK(later.countContaining("Failed to load potocol") == 1);
    });
}

// Follows the counters through a whole life. The first acquisition calls getProtocol twice, the
// second is answered from the cache and adds nothing. Dropping both pointers destroys the
// protocol, so the holder does not keep it alive by itself. The third asks the factory again,
// making 4 calls, while initialize stays at 1 because the library was not loaded afresh.
TEST_F(CloudProtocols, APluginIsLoadedOnceWithLocalSymbolsAndItsProtocolCachedUnderAnyLetterCase)
{
    // The directory is passed with a trailing slash here and without one in the next scenario;
    // both have to lead to the same library.
    IN_FRESH_PROCESS({
        KovraTest::RecordingLogger logger;
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, (moduleDir + "/").c_str());
        std::string const path = moduleDir + "/libNIMB.so";
        auto first = holder.doAcquire("Nimb", makeDefault);
        CHECK(first && first->GetName() == "NIMB");
        CHECK(defaultsMade == 0);
        // The plug-in's names stay its own.
        CHECK(dlsym(RTLD_DEFAULT, "kovra_test_plugin_marker") == nullptr);
        Counters c = counters(path);
        CHECK(c.initialize == 1 && c.getProtocol == 2);
        auto second = holder.doAcquire("NIMB", makeDefault);
        CHECK(second == first);
        CHECK(counters(path).getProtocol == 2);
        first.reset();
        second.reset();
        CHECK(counters(path).destroy == 1);
        auto third = holder.doAcquire("nimb", makeDefault);
        c = counters(path);
        CHECK(third && c.getProtocol == 4 && c.initialize == 1);
        CHECK(logger.contains(" SDK method 'getProtocol()' is calling"));
        CHECK(logger.countContaining(" SDK method 'initialize(") == 1);
    });
}

// The plug-in reads KOVRA_TEST_REFUSE_INIT on every initialize call, so clearing the variable is
// enough to let the next acquisition succeed. After the refusal getProtocol must still be at 0: a
// plug-in that is not initialised is not asked for its protocol. The final count of 2 shows that
// initialize was retried in the same loaded image, as a reloaded one would count from 0 again.
TEST_F(CloudProtocols, APluginWhoseInitialiseFailedIsNotUsedUntilItSucceeds)
{
    IN_FRESH_PROCESS({
        KovraTest::RecordingLogger logger;
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, moduleDir.c_str());
        setenv("KOVRA_TEST_REFUSE_INIT", "1", 1);
        auto refused = holder.doAcquire("nimb", makeDefault);
        CHECK(refused && refused->GetName() == "base");
        CHECK(logger.contains("Failed to load potocol: initialisation refused"));
        Counters c = counters(moduleDir + "/libNIMB.so");
        CHECK(c.initialize == 1 && c.getProtocol == 0);
        unsetenv("KOVRA_TEST_REFUSE_INIT");
        auto used = holder.doAcquire("nimb", makeDefault);
        CHECK(used && used->GetName() == "NIMB");
        CHECK(counters(moduleDir + "/libNIMB.so").initialize == 2);
    });
}

TEST_F(CloudProtocols, APluginWithoutAProcedureOrOutsideAnAbsoluteDirectoryIsRefused)
{
    // The library is copied under the EZVIZ file name because the holder goes by the requested
    // name: "ezviz" leads to libEZVIZ.so whatever the file contains.
    IN_FRESH_PROCESS({
        std::string const dir = freshDirectory();
        boost::filesystem::copy_file(moduleDir + "/libNoGetProtocol.so", dir + "/libEZVIZ.so");
        KovraTest::RecordingLogger logger;
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, dir.c_str());
        auto protocol = holder.doAcquire("ezviz", makeDefault);
        CHECK(protocol && protocol->GetName() == "base");
        CHECK(logger.contains("Failed to load potocol: Cannot get dll procedure getProtocol"));
        // A failed load is tried again by the next acquisition.
        holder.doAcquire("ezviz", makeDefault);
        CHECK(logger.countContaining("Cannot get dll procedure getProtocol") == 2);
    });
    // The working directory is the one that holds libNIMB.so, so a load by bare name fails here
    // for the right reason: the path is rejected, not the file missed. The zero initialize count
    // confirms that the library was not brought in.
    IN_FRESH_PROCESS({
        // A relative directory would let the loader search its own path: nothing is loaded.
        KovraTest::RecordingLogger logger;
        CHECK(chdir(moduleDir.c_str()) == 0);
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, "");
        auto protocol = holder.doAcquire("nimb", makeDefault);
        CHECK(protocol && protocol->GetName() == "base");
        CHECK(logger.contains("is not an absolute path"));
        CHECK(counters(moduleDir + "/libNIMB.so").initialize == 0);
    });
}

// The second request differs in letter case and must share the first one's owner, not merely point
// to the same object. Once both are released, a third request still has to work, which covers the
// cache entry left behind by a protocol that is gone.
TEST_F(CloudProtocols, APluginBuiltWithoutTypeInformationIsUsedAndCached)
{
    // Mends a crash: the cache key was told from the plug-in object's dynamic type, which such a
    // plug-in's objects do not carry.
    IN_FRESH_PROCESS({
        std::string const dir = freshDirectory();
        boost::filesystem::copy_file(moduleDir + "/libNoRtti.so", dir + "/libEZVIZ.so");
        KovraTest::RecordingLogger logger;
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, dir.c_str());
        auto first = holder.doAcquire("EZVIZ", makeDefault);
        CHECK(first && first->GetName() == "ezviz");
        auto second = holder.doAcquire("Ezviz", makeDefault);
        CHECK(sameOwner(first, second));
        CHECK(defaultsMade == 0);
        first.reset();
        second.reset();
        auto again = holder.doAcquire("ezviz", makeDefault);
        CHECK(again && again->GetName() == "ezviz");
    });
}

// In the first scenario the requested name is ezviz while the protocol calls itself NIMB. A cache
// that went by GetName would miss on the second request and call the factory again, so getProtocol
// staying at 2 is the sign that the lookup uses the requested name.
TEST_F(CloudProtocols, AProtocolHasOneOwnerWhateverNameItGivesItself)
{
    // Mends a double Destroy: the cache was keyed by the name the protocol gives itself, so a
    // plug-in installed under the other's file name was never found there, and the factory's same
    // object got a second owner.
    IN_FRESH_PROCESS({
        std::string const dir = freshDirectory();
        boost::filesystem::copy_file(moduleDir + "/libNIMB.so", dir + "/libEZVIZ.so");
        KovraTest::RecordingLogger logger;
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, dir.c_str());
        std::string const path = dir + "/libEZVIZ.so";
        auto first = holder.doAcquire("ezviz", makeDefault);
        CHECK(first && first->GetName() == "NIMB");
        auto second = holder.doAcquire("EZVIZ", makeDefault);
        CHECK(sameOwner(first, second));
        CHECK(counters(path).getProtocol == 2);
        first.reset();
        second.reset();
        CHECK(counters(path).destroy == 1);
    });
    // The loader recognises the link as the same file, so there is one image and one static
    // protocol object. The two names have separate lookups, yet the second must join the first
    // one's owner: with two owners, the two resets would count 2 destroys instead of 1.
    IN_FRESH_PROCESS({
        // One library under both file names (a link): both factories yield the same object.
        std::string const dir = freshDirectory();
        boost::filesystem::copy_file(moduleDir + "/libNIMB.so", dir + "/libNIMB.so");
        boost::filesystem::create_symlink(dir + "/libNIMB.so", dir + "/libEZVIZ.so");
        KovraTest::RecordingLogger logger;
        ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(&logger, dir.c_str());
        auto nimb = holder.doAcquire("nimb", makeDefault);
        auto ezviz = holder.doAcquire("ezviz", makeDefault);
        CHECK(nimb && nimb->GetName() == "NIMB");
        CHECK(sameOwner(nimb, ezviz));
        nimb.reset();
        ezviz.reset();
        CHECK(counters(dir + "/libNIMB.so").destroy == 1);
        auto again = holder.doAcquire("ezviz", makeDefault);
        CHECK(again && again->GetName() == "NIMB");
    });
}

// Held in static storage, as a driver's singleton holds them: released at exit, after the statics
// that the library makes on first use.
boost::shared_ptr<ICloudProtocol> protocolHeldAtExit;
// Declared after the protocol and therefore destroyed before it, as statics of one file go in
// reverse order. Both were constructed before main, so they outlast any static that a function
// creates on its first call.
boost::shared_ptr<ISession> sessionHeldAtExit;

// std::exit is what runs the static destructors, so the releases being tested happen after the
// verdict has been computed. The exit code is not enough by itself: a sanitizer can print a report
// and let the process go on, which is why stderr is matched as well. The session matters as much
// as the protocol, since its destructor is also code in the plug-in.
TEST_F(CloudProtocols, APluginsProtocolAndSessionHeldInStaticStorageAreReleasedCleanlyAtExit)
{
    // Mends a jump into unmapped code at exit: the plug-in was unloaded before the objects it made.
    EXPECT_EXIT(
        {
            ProtocolHolder& holder = ProtocolHolder::GetProtocolHolder(nullptr, moduleDir.c_str());
            protocolHeldAtExit = holder.doAcquire("nimb", makeDefault);
            if (protocolHeldAtExit)
                sessionHeldAtExit = protocolHeldAtExit->GetSessionInfo("camera-1");
            std::exit(sessionHeldAtExit && sessionHeldAtExit->GetText() == "nimb session" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        ::testing::Not(::testing::AnyOf(::testing::HasSubstr("Sanitizer"), ::testing::HasSubstr("runtime error"))));
}

TEST(CloudPluginPath, JoinsDirectoryAndFileWithOneSlash)
{
    EXPECT_EQ(pluginPath("/opt/drv", "libNIMB.so"), "/opt/drv/libNIMB.so");
    EXPECT_EQ(pluginPath("/opt/drv/", "libNIMB.so"), "/opt/drv/libNIMB.so");
    // No slash is added to an empty directory. "/libNIMB.so" would be an absolute path in the root
    // directory and would pass for one, whereas the bare name stays relative and can be turned
    // down.
    EXPECT_EQ(pluginPath("", "libNIMB.so"), "libNIMB.so");
}

TEST(CloudDefaultProtocol, KeepsOneSessionPerKey)
{
    auto* protocol = new DefaultProtocol();
    // Takes ownership of the raw pointer, which is kept just to make the calls. Being declared
    // before the sessions, it is released after them.
    boost::shared_ptr<ICloudProtocol> holder(protocol, Zelm::CheckedDestroy());
    protocol->Initialize(nullptr, "/unused");
    EXPECT_EQ(protocol->GetName(), "base");
    auto a = protocol->GetSessionInfo("127.0.0.1:80:admin:secret");
    auto b = protocol->GetSessionInfo("127.0.0.1:80:admin:secret");
    // Differs from the other key in the port alone, and that is enough for a session of its own.
    auto c = protocol->GetSessionInfo("127.0.0.1:81:admin:secret");
    EXPECT_TRUE(a && a == b);
    EXPECT_TRUE(c && c != a);
}

TEST(CloudRequestNames, MapExactMethodNamesBothWays)
{
    EXPECT_EQ(GetRequestType("GET"), GET);
    EXPECT_EQ(GetRequestType("DELETE"), DELETE);
    // 0 is the answer for a name that is not known. Matching is by exact case, so "get" is as
    // unknown as a made-up word.
    EXPECT_EQ(GetRequestType("get"), 0);
    EXPECT_EQ(GetRequestType("SSE"), 0);
    EXPECT_EQ(GetRequestName(POST), "POST");
    EXPECT_EQ(GetRequestName(PUT), "PUT");
    // SSE is a valid request type without a method name, so an empty result does not prove that
    // the type is invalid.
    EXPECT_EQ(GetRequestName(SSE), "");
    EXPECT_EQ(GetRequestName(static_cast<RequestType>(0)), "");
}

class CloudBaseSession : public ::testing::Test {
protected:
    // Collects what a callback delivered. The count is kept so that a test can tell a callback
    // that came too early from one that has not come yet.
    struct Result {
        int calls = 0;
        boost::system::error_code ec;
        std::string body;
    };

    boost::function<void(boost::system::error_code const&, std::vector<char> const&, Zelm::http::HttpResponse const&)>
    record(Result& r)
    {
        // Captures the Result by reference, so it must stay in scope until the request has
        // completed or can no longer call back.
        return [&r](boost::system::error_code const& ec, std::vector<char> const& body,
                   Zelm::http::HttpResponse const&) {
            ++r.calls;
            r.ec = ec;
            r.body.assign(body.begin(), body.end());
        };
    }

    // Runs the io_context on the test's own thread until the condition holds or KovraTest::SOON
    // has passed. Handlers run nowhere else, so what they write needs no lock, and nothing
    // completes between two calls of this method.
    bool runUntil(std::function<bool()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + KovraTest::SOON;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // run_for leaves the context stopped when it runs out of work, and a stopped context
            // returns at once without running handlers added later. Restarting before every slice
            // avoids that.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        // Asked once more, so that a condition met during the very last slice still counts.
        return done();
    }

    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
};

TEST_F(CloudBaseSession, RefusesAnUnknownRequestKindLaterThroughTheCallback)
{
    BaseSession session("127.0.0.1:80:admin:topsecret", &logger);
    // 7 lies outside the known kinds and 0 is what GetRequestType gives for an unknown name; both
    // must be refused alike.
    for (int const type : {7, 0}) {
        Result r;
        auto handle = session.AsyncRequest(io, static_cast<RequestType>(type), "/a?b=1", "", record(r),
            Zelm::http::HttpHeaders(), 0, nullptr);
        EXPECT_FALSE(handle);
        // The callback must not run inside AsyncRequest: a caller would otherwise be re-entered
        // before it has received the handle. The error is delivered only once the io_context runs.
        EXPECT_EQ(r.calls, 0);
        ASSERT_TRUE(runUntil([&] { return r.calls > 0; }));
        EXPECT_EQ(r.ec, Zelm::Utility::makeZelmError(8));
        EXPECT_TRUE(
            logger.contains(" Request type " + std::to_string(type) + " does not supported, url is: /a?b=1"));
    }
    for (auto const& text : logger.texts())
        EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    auto parsed = Zelm::asio::parseConnectionInfo("127.0.0.1:80:admin:topsecret");
    // Passing 554 does not change the result: the endpoint equals the one parsed from the key
    // alone, which names port 80.
    auto got = session.GetConnection(554);
    ASSERT_TRUE(got && parsed);
    EXPECT_EQ(got->endpoint, parsed->endpoint);
    EXPECT_EQ(got->login, "admin");
    EXPECT_EQ(got->password, "topsecret");
    // An empty function means no wrapping, so the URL comes back as it went in.
    EXPECT_EQ(session.WrapUrl("/x", {}), "/x");
    EXPECT_EQ(session.WrapUrl("/x", [](std::string const& u) { return "/cloud" + u; }), "/cloud/x");
    EXPECT_EQ(session.GetText(), "");
}

TEST_F(CloudBaseSession, ExtraHeadersReachEveryRequestKindAndTheBodyOnlyPostAndPut)
{
    // carriesBody is the expectation for the wire, not an input: the same "payload" is passed for
    // every kind.
    struct Case {
        RequestType type;
        char const* method;
        bool carriesBody;
    };
    for (Case const item : {Case{GET, "GET", false}, Case{POST, "POST", true}, Case{PUT, "PUT", true},
             Case{DELETE, "DELETE", false}}) {
        SCOPED_TRACE(item.method);
        KovraTest::ScriptedHttpServer device;
        device.addReply(KovraTest::httpReply(200, "OK", "done"));
        // Login and password are left empty, but their colons stay, since the key is made of four
        // fields separated by colons.
        BaseSession session(("127.0.0.1:" + std::to_string(device.port()) + "::").c_str(), &logger);
        Zelm::http::HttpHeaders headers;
        headers.set("X-Cloud-Token", "t0k");
        Result r;
        // The returned handle is dropped at once, and the request must complete all the same.
        session.AsyncRequest(io, item.type, "/api/item", "payload", record(r), headers, 5, nullptr);
        ASSERT_TRUE(runUntil([&] { return r.calls > 0; }));
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.body, "done");
        auto const requests = device.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Starting rfind at position 0 allows a match at the beginning only, which makes this a
        // check of the whole request line.
        EXPECT_EQ(requests[0].rfind(std::string(item.method) + " /api/item HTTP/1.1\r\n", 0), 0u) << requests[0];
        EXPECT_NE(requests[0].find("X-Cloud-Token: t0k"), std::string::npos) << requests[0];
        EXPECT_EQ(requests[0].find("payload") != std::string::npos, item.carriesBody) << requests[0];
    }
}

TEST_F(CloudBaseSession, AnEventStreamOutlivesTheSessionAndProtocolThatStartedIt)
{
    // Mends a use after free: the stream logged its time-out through the logger of a session that
    // the driver had dropped, alone or with its protocol.
    struct Case {
        char const* name;
        bool throughProtocol;
        bool withHeaders;
    };
    for (Case const item : {Case{"session dropped", false, false}, Case{"protocol dropped", true, true}}) {
        SCOPED_TRACE(item.name);
        KovraTest::ScriptedHttpServer device;
        // Sends a single event, closed by its blank line, and then keeps the connection open. The
        // server does not end the stream, so the end seen by the callback has to be the client's
        // own time-out.
        device.addScript([](KovraTest::ScriptedConnection& connection) {
            connection.readRequest();
            connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: first\n\n");
            connection.waitForClose();
        });
        std::string const key = "127.0.0.1:" + std::to_string(device.port()) + ":admin:topsecret";
        boost::shared_ptr<ICloudProtocol> protocol;
        boost::shared_ptr<ISession> session;
        if (item.throughProtocol) {
            // On this path the test never holds the session: the pointer from GetSessionInfo is a
            // temporary that goes at the end of the request statement. Afterwards only the
            // protocol could be keeping the session alive.
            auto* made = new DefaultProtocol();
            protocol.reset(made, Zelm::CheckedDestroy());
            made->Initialize(&logger, "/unused");
        } else {
            session = boost::make_shared<BaseSession>(key.c_str(), &logger);
        }
        Zelm::http::HttpHeaders headers;
        if (item.withHeaders)
            headers.set("X-Cloud-Token", "t0k");
        int events = 0;
        int finals = 0;
        boost::system::error_code finalCode;
        auto callback = [&](boost::system::error_code const& ec, std::vector<char> const&,
                            Zelm::http::HttpResponse const& response) {
            // An event arrives without an error and with status 0; whatever else arrives counts as
            // the end of the stream.
            if (!ec && response.status == 0) {
                ++events;
            } else {
                ++finals;
                finalCode = ec;
            }
        };
        (item.throughProtocol ? protocol->GetSessionInfo(key.c_str()) : session)
            ->AsyncRequest(io, SSE, "/events", "", callback, headers, 1, nullptr);
        // Also stops on a final call, so a stream that fails early is reported by the event count
        // below instead of using up the whole wait.
        ASSERT_TRUE(runUntil([&] { return events > 0 || finals > 0; }));
        ASSERT_EQ(events, 1);
        // Has to come after the first event, when the stream is known to be running, and before
        // its time-out. In each case one of the two pointers is already empty and its reset does
        // nothing.
        session.reset();
        protocol.reset();
        ASSERT_TRUE(runUntil([&] { return finals > 0; }));
        // The time-out reaches the callback as system error 110, not as a plain end of stream.
        EXPECT_EQ(finalCode, boost::system::error_code(110, boost::system::system_category()));
        // The line is written after the session has gone. The logger belongs to the fixture and is
        // still there, so the stream must have its own way to it.
        EXPECT_TRUE(logger.contains("] timeout"));
        // The count of finals is looked at again after the log check: the end of the stream is to
        // be reported once.
        EXPECT_EQ(finals, 1);
    }
    // The key with its password went through the session and the protocol, so the log of both
    // cases is searched for it.
    for (auto const& text : logger.texts())
        EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
}

} // namespace
