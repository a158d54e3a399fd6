#include "platform/key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_home.h"
#include "support/test_util.h"

namespace {

namespace KeyStore = KOVA::Platform::KeyStore;
using KeyStore::Hive;
using KeyStore::Status;
using KeyStore::Value;

class KeyStoreTest : public kova_test::DesktopHome {};

constexpr const char* kKey = "SOFTWARE\\Skyharbor\\Test";

// "p<process>-<index>": the value a writing process leaves. Appended, since
// g++ 12 at -O2/-O3 warns (-Wrestrict) on "literal" + std::string.
std::string valueName(int process, int index)
{
    std::string name = "p";
    name += std::to_string(process);
    name += '-';
    name += std::to_string(index);
    return name;
}

TEST_F(KeyStoreTest, LivesInTheConfigFolderOneDocumentPerHive)
{
    EXPECT_EQ(KeyStore::hiveFile(Hive::LocalMachine),
              home() / ".config/skyharbor-launcher/registry/HKEY_LOCAL_MACHINE.json");
    EXPECT_EQ(KeyStore::hiveFile(Hive::ClassesRoot),
              home() / ".config/skyharbor-launcher/registry/HKEY_CLASSES_ROOT.json");
}

TEST_F(KeyStoreTest, OpenFailsForAMissingKeyAndCreateMakesIt)
{
    EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, kKey), Status::NoKey);
    EXPECT_EQ(KeyStore::createKey(Hive::LocalMachine, kKey), Status::Ok);
    EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, kKey), Status::Ok);
    // Letter case does not matter; a key above a stored one exists too.
    EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, "software\\SKYHARBOR\\test"), Status::Ok);
    EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, "SOFTWARE\\Skyharbor"), Status::Ok);
    EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, "SOFTWARE\\Sky"), Status::NoKey);
    // The hives are separate.
    EXPECT_EQ(KeyStore::openKey(Hive::ClassesRoot, kKey), Status::NoKey);
    // Creating an existing key keeps its values.
    ASSERT_EQ(KeyStore::writeValues(Hive::LocalMachine, kKey, {{"Name", std::string("x")}}, false), Status::Ok);
    EXPECT_EQ(KeyStore::createKey(Hive::LocalMachine, kKey), Status::Ok);
    Value value;
    EXPECT_EQ(KeyStore::readValue(Hive::LocalMachine, kKey, "Name", value), Status::Ok);
}

TEST_F(KeyStoreTest, ValuesKeepTheirKind)
{
    ASSERT_EQ(KeyStore::writeValues(Hive::LocalMachine, kKey,
                                    {{"Text", std::string("Grüße \"quoted\"\n")},
                                     {"Number", std::uint32_t{4294967295u}},
                                     {"", std::string("default value")}},
                                    true),
              Status::Ok);

    Value value;
    ASSERT_EQ(KeyStore::readValue(Hive::LocalMachine, kKey, "Text", value), Status::Ok);
    EXPECT_EQ(value, Value(std::string("Grüße \"quoted\"\n")));
    ASSERT_EQ(KeyStore::readValue(Hive::LocalMachine, kKey, "number", value), Status::Ok);
    EXPECT_EQ(value, Value(std::uint32_t{4294967295u}));
    ASSERT_EQ(KeyStore::readValue(Hive::LocalMachine, kKey, "", value), Status::Ok);
    EXPECT_EQ(value, Value(std::string("default value")));
    EXPECT_EQ(KeyStore::readValue(Hive::LocalMachine, kKey, "Other", value), Status::NoValue);
    EXPECT_EQ(KeyStore::readValue(Hive::LocalMachine, "SOFTWARE\\None", "Text", value), Status::NoKey);

    // Rewriting a value under another spelling replaces it: one value, the
    // new kind, in its old place.
    ASSERT_EQ(KeyStore::writeValues(Hive::LocalMachine, kKey, {{"TEXT", std::uint32_t{7}}}, false), Status::Ok);
    std::vector<std::string> names;
    ASSERT_EQ(KeyStore::valueNames(Hive::LocalMachine, kKey, names), Status::Ok);
    EXPECT_EQ(names, (std::vector<std::string>{"Text", "Number", ""}));
    ASSERT_EQ(KeyStore::readValue(Hive::LocalMachine, kKey, "Text", value), Status::Ok);
    EXPECT_EQ(value, Value(std::uint32_t{7}));
}

// A document is UTF-8 text: a key path, value name or text that is not
// valid UTF-8 would read back as another, so it is refused and nothing is
// written; what is written reads back byte for byte.
TEST_F(KeyStoreTest, TextThatWouldNotReadBackIsRefused)
{
    ASSERT_EQ(KeyStore::writeValues(Hive::LocalMachine, kKey, {{"Kept", std::string("kept")}}, true), Status::Ok);
    const std::string before = kova_test::readAll(KeyStore::hiveFile(Hive::LocalMachine));
    struct Case {
        const char* name;
        std::string key;
        std::string valueName;
        std::string text;
    };
    const std::string key = kKey;
    const Case cases[] = {
        {"text with a stray byte", key, "V", "caf\xE9"},
        {"text with an overlong form", key, "V", "\xC0\xAF"},
        {"text with a surrogate", key, "V", "\xED\xA0\x80"},
        {"text cut inside a character", key, "V", "\xE2\x82"},
        {"value name", key, "caf\xE9", "text"},
        {"key path", key + "\\caf\xE9", "V", "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool create : {false, true}) {
            int error = 0;
            testing::internal::CaptureStderr();
            const Status status =
                KeyStore::writeValues(Hive::LocalMachine, c.key, {{c.valueName, c.text}}, create, &error);
            const std::string errors = testing::internal::GetCapturedStderr();
            EXPECT_EQ(status, Status::Failed);
            EXPECT_EQ(error, EILSEQ);
            EXPECT_NE(errors.find("is not valid UTF-8"), std::string::npos) << errors;
            EXPECT_EQ(kova_test::readAll(KeyStore::hiveFile(Hive::LocalMachine)), before);
        }
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(KeyStore::createKey(Hive::LocalMachine, key + "\\\xFF"), Status::Failed);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kova_test::readAll(KeyStore::hiveFile(Hive::LocalMachine)), before);

    // Any valid UTF-8, a zero byte and control characters included.
    std::string text = "Grüße \xF0\x9F\x8E\xAE";
    text += '\0';
    text += "\x01\x7F end";
    ASSERT_EQ(KeyStore::writeValues(Hive::LocalMachine, key + "\\Spiel \xE2\x98\x85", {{"Na\xC3\xAFve", text}}, true),
              Status::Ok);
    Value value;
    ASSERT_EQ(KeyStore::readValue(Hive::LocalMachine, key + "\\Spiel \xE2\x98\x85", "Na\xC3\xAFve", value), Status::Ok);
    EXPECT_EQ(value, Value(text));
}

TEST_F(KeyStoreTest, WritingWithoutCreateLeavesAMissingKeyMissing)
{
    EXPECT_EQ(KeyStore::writeValues(Hive::LocalMachine, kKey, {{"A", std::string("a")}}, false), Status::NoKey);
    EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, kKey), Status::NoKey);
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(KeyStore::valueNames(Hive::LocalMachine, kKey, names), Status::NoKey);
    EXPECT_TRUE(names.empty());
}

// A document that is not the store's is reported and never replaced.
TEST_F(KeyStoreTest, AnUnreadableDocumentFailsAndIsKept)
{
    struct Case {
        const char* name;
        const char* document;
    };
    const Case cases[] = {
        {"not JSON", "{\"SOFTWARE\": {"},
        {"top level not an object", "[1, 2]"},
        {"values not an object", "{\"K\": 5}"},
        {"unknown value type", "{\"K\": {\"V\": {\"type\": \"REG_BINARY\", \"data\": \"00\"}}}"},
        {"number out of range", "{\"K\": {\"V\": {\"type\": \"REG_DWORD\", \"data\": 4294967296}}}"},
        {"text that is a number", "{\"K\": {\"V\": {\"type\": \"REG_SZ\", \"data\": 1}}}"},
    };
    const auto file = KeyStore::hiveFile(Hive::LocalMachine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kova_test::writeFile(file, c.document);
        Value value;
        EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, "K"), Status::Failed);
        EXPECT_EQ(KeyStore::readValue(Hive::LocalMachine, "K", "V", value), Status::Failed);
        EXPECT_EQ(KeyStore::writeValues(Hive::LocalMachine, "K", {{"V", std::string("new")}}, true),
                  Status::Failed);
        EXPECT_EQ(kova_test::readAll(file), c.document);
    }
}

TEST_F(KeyStoreTest, AStoreThatCannotBeMadeFails)
{
    // The store's folder would have to be below a plain file.
    kova_test::writeFile(home() / ".config/skyharbor-launcher", "a file");
    EXPECT_EQ(KeyStore::createKey(Hive::LocalMachine, kKey), Status::Failed);
    EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, kKey), Status::Failed);
}

// Several processes add values to one key at the same moment; every value
// of every process is there afterwards.
TEST_F(KeyStoreTest, ProcessesWritingAtOnceLoseNoValue)
{
    constexpr int kProcesses = 4;
    constexpr int kValuesEach = 40;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char go;
            if (::read(gate[0], &go, 1) != 0)  // the parent closes the pipe: start
                ::_exit(3);
            for (int i = 0; i < kValuesEach; ++i) {
                const std::string name = valueName(p, i);
                if (KeyStore::writeValues(Hive::LocalMachine, kKey, {{name, std::uint32_t(i)}}, true) != Status::Ok)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<std::string> names;
    ASSERT_EQ(KeyStore::valueNames(Hive::LocalMachine, kKey, names), Status::Ok);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses * kValuesEach));
    const std::set<std::string> distinct(names.begin(), names.end());
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kValuesEach; ++i)
            EXPECT_TRUE(distinct.count(valueName(p, i))) << p << "-" << i;
    }
    // No temporary file is left behind: the documents and their locks only.
    EXPECT_EQ(kova_test::filesBelow(KeyStore::storeFolder()),
              (std::set<std::string>{"HKEY_LOCAL_MACHINE.json", "HKEY_LOCAL_MACHINE.lock"}));
}

// A link planted at a lock file or a document is never followed: the call
// fails with a line naming the link, nothing outside the store is made,
// read or changed, and the link stays as it was.
TEST_F(KeyStoreTest, ALinkInTheStoreIsReportedAndNotFollowed)
{
    struct Case {
        const char* name;
        const char* linkName;  // in the store's folder
        const char* outsideText;  // the link's target holds this; nullptr: the target is missing
        bool readersFail;  // a link at a document fails the readers too
    };
    const Case cases[] = {
        {"lock link to a missing file", "HKEY_LOCAL_MACHINE.lock", nullptr, false},
        {"lock link to a file", "HKEY_LOCAL_MACHINE.lock", "someone's file", false},
        {"document link to a document",
         "HKEY_LOCAL_MACHINE.json", "{\"SOFTWARE\\\\Secret\": {\"V\": {\"type\": \"REG_SZ\", \"data\": \"x\"}}}", true},
        {"document link to a missing file", "HKEY_LOCAL_MACHINE.json", nullptr, true},
    };
    const std::filesystem::path outside = root() / "outside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(KeyStore::storeFolder());
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(KeyStore::storeFolder());
        std::filesystem::create_directories(outside);
        const std::filesystem::path target = outside / "target";
        if (c.outsideText)
            kova_test::writeFile(target, c.outsideText);
        const std::filesystem::path link = KeyStore::storeFolder() / c.linkName;
        std::filesystem::create_symlink(target, link);

        ::testing::internal::CaptureStderr();
        const Status written = KeyStore::writeValues(Hive::LocalMachine, "SOFTWARE\\Secret", {{"V", std::string("new")}}, true);
        Value value;
        const Status read = KeyStore::readValue(Hive::LocalMachine, "SOFTWARE\\Secret", "V", value);
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(written, Status::Failed);
        EXPECT_EQ(read, c.readersFail ? Status::Failed : Status::NoKey);
        EXPECT_NE(diagnostics.find(link.string() + ": is a symbolic link"), std::string::npos) << diagnostics;
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), target);
        if (c.outsideText)
            EXPECT_EQ(kova_test::readAll(target), c.outsideText);
        else
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        EXPECT_EQ(kova_test::filesBelow(outside).size(), c.outsideText ? 1u : 0u);
    }
}

// A FIFO where a document belongs is refused at once: no reader or writer
// waits for it. The calls run in a child whose alarm only ends a run that
// would otherwise wait forever.
TEST_F(KeyStoreTest, ADocumentThatIsNotARegularFileIsRefused)
{
    std::filesystem::create_directories(KeyStore::storeFolder());
    ASSERT_EQ(::mkfifo(KeyStore::hiveFile(Hive::ClassesRoot).c_str(), 0600), 0);
    const std::filesystem::path diagnostics = root() / "diagnostics.txt";
    const kova_test::ForkedExit exit = kova_test::runForked([&] {
        ::alarm(60);
        if (!std::freopen(diagnostics.c_str(), "w", stderr))
            return 3;
        const bool refused = KeyStore::openKey(Hive::ClassesRoot, kKey) == Status::Failed &&
                             KeyStore::createKey(Hive::ClassesRoot, kKey) == Status::Failed;
        std::fflush(stderr);
        return refused ? 0 : 1;
    });
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.code, 0);
    const std::string text = kova_test::readAll(diagnostics);
    EXPECT_NE(text.find("is not a regular file"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::status(KeyStore::hiveFile(Hive::ClassesRoot)).type(),
              std::filesystem::file_type::fifo);
}

}  // namespace
