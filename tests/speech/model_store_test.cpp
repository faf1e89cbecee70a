// The model store against a fake model host over loopback HTTP: what it
// fetches, what it leaves on disk when a download fails, and that a model in
// place costs no request.
#include "speech/model_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/config.h"
#include "speech/model_store_host.h"
#include "support/temp_home.h"

namespace tesk::speech {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelHost;

// The fake host has to publish under this exact name: ensure_model("base.en") asks for this
// repository, and any other gives HTTP 404.
constexpr const char* BASE_EN = "Systran/faster-whisper-base.en";

// Binary mode keeps the bytes as they are, which the random weights need. A file that cannot be
// opened gives an empty string, so a missing file shows up as a failed comparison and not as an
// exception.
std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// A missing directory counts as empty, because directory_iterator would throw on it and some
// failures end before the directory exists. The sorted set makes comparisons independent of the
// order in which the file system lists entries.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename());
    return names;
}

// GoogleTest builds a new fixture for each test, so the host starts out empty and a test may
// change files_ freely. The members are initialised before SetUp runs.
class ModelStore : public ::testing::Test {
  protected:
    void SetUp() override { testing::use_fresh_home(); }

    FakeModelHost& host_ = testing::fresh_model_host();
    std::map<std::string, FakeModelHost::File> files_ = testing::small_model_files();
    // Computed on each call, since use_fresh_home() changes the home after the fixture is built
    // and again inside the loop over failure cases.
    fs::path directory() const { return config::paths().MODELS_DIR / "base.en"; }
};

TEST(ModelRepository, MapsEveryValidNameAndNothingElse) {
    for (const auto& name : config::VALID_MODELS()) EXPECT_TRUE(model_repository(name)) << name;
    EXPECT_EQ(model_repository("base.en"), "Systran/faster-whisper-base.en");
    EXPECT_EQ(model_repository("large-v3"), "Systran/faster-whisper-large-v3");
    EXPECT_EQ(model_repository("turbo"), "mobiuslabsgmbh/faster-whisper-large-v3-turbo");
    // Names must match exactly: the empty name, path fragments, other letter case and models that
    // are not on offer all give no repository.
    for (const char* name :
         {"", "../x", "base.en/..", "BASE.EN", "large-v2", "distil-large-v3", "/etc"}) {
        EXPECT_FALSE(model_repository(name)) << name;
    }
}

// The README in files_ is the decoy here: it is published like the rest but must be neither
// requested nor stored.
TEST_F(ModelStore, FetchesTheModelFilesInOrderAndOnlyThose) {
    host_.add_repository(BASE_EN, files_);
    std::vector<std::string> reports;
    const auto path =
        ensure_model("base.en", [&](const std::string& detail) { reports.push_back(detail); });

    EXPECT_EQ(path, directory());
    EXPECT_TRUE(is_complete_model(path));
    EXPECT_EQ(names_in(path), (std::set<std::string>{"config.json", "model.bin", "tokenizer.json",
                                                     "vocabulary.txt"}));
    for (const auto& name : names_in(path))
        EXPECT_EQ(read_all(path / name), files_[name].content) << name;

    // The count is 1 listing, 3 small files and 2 requests for model.bin, which is an LFS file and
    // answers with a redirect. Index 4 being model.bin shows that the weights come after the small
    // files.
    const auto requests = host_.requests();
    ASSERT_EQ(requests.size(),
              6u);  // the list, three small files, model.bin and its redirect target
    EXPECT_EQ(requests[0], "GET /api/models/Systran/faster-whisper-base.en/tree/main");
    EXPECT_EQ(requests[4], "GET /Systran/faster-whisper-base.en/resolve/main/model.bin");
    EXPECT_TRUE(requests[5].starts_with("GET /content/")) << requests[5];
    for (const auto& request : requests)
        EXPECT_EQ(request.find("README"), std::string::npos) << request;

    ASSERT_FALSE(reports.empty());
    // The files add up to little more than 300000 bytes, which is shown as 0 MB. Only the last
    // report is checked, as the number of reports before it is left open.
    EXPECT_EQ(reports.back(), "base.en \u2014 100% of 0 MB");
}

TEST_F(ModelStore, AModelInPlaceCostsNoRequest) {
    host_.add_repository(BASE_EN, files_);
    ensure_model("base.en");
    // Later calls are measured against this count, so the test does not depend on how many
    // requests the first download takes.
    const auto after_first = host_.requests().size();
    EXPECT_EQ(ensure_model("base.en"), directory());
    EXPECT_EQ(host_.requests().size(), after_first);

    // Copied in by hand, with the other vocabulary form: taken as it is.
    const auto copied = config::paths().MODELS_DIR / "tiny";
    fs::create_directories(copied);
    // One byte per file is enough: a model in place is judged by which files exist, not by their
    // size or digest. "tiny" is not published on the host, so trying to download it would fail.
    for (const char* name : {"model.bin", "config.json", "tokenizer.json", "vocabulary.json"}) {
        std::ofstream(copied / name) << "x";
    }
    EXPECT_EQ(ensure_model("tiny"), copied);
    EXPECT_EQ(host_.requests().size(), after_first);
}

TEST_F(ModelStore, AnUnknownNameNeverReachesTheFileSystemOrTheHost) {
    for (const char* name : {"../x", "../../evil", "", "base.en/../../x"}) {
        try {
            ensure_model(name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const ModelStoreError& error) {
            EXPECT_NE(std::string(error.what()).find("Unknown model"), std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("base.en"), std::string::npos) << error.what();
        }
    }
    // Not even the parent directory may appear: the name has to be refused before any directory is
    // created or any path is built from it on disk.
    EXPECT_FALSE(fs::exists(config::paths().APP_SUPPORT_DIR));
    EXPECT_TRUE(host_.requests().empty());
}

TEST_F(ModelStore, AnInterruptedDownloadLeavesNoModelAndResumesNextTime) {
    // The connection breaks after 120000 of the 300000 bytes, in the middle of the weights, when
    // the small files are already stored.
    files_["model.bin"].drop_after_bytes = 120000;
    host_.add_repository(BASE_EN, files_);
    EXPECT_THROW(ensure_model("base.en"), ModelStoreError);
    EXPECT_FALSE(is_complete_model(directory()));
    // The part that did arrive is kept under another name, so a model with half its weights cannot
    // pass for a complete one.
    EXPECT_FALSE(fs::exists(directory() / "model.bin"));

    ensure_model("base.en");
    // Comparing the whole content shows that the kept 120000 bytes and the 180000 fetched later
    // were joined at the right place.
    EXPECT_EQ(read_all(directory() / "model.bin"), files_["model.bin"].content);
    EXPECT_EQ(names_in(directory()), (std::set<std::string>{"config.json", "model.bin",
                                                            "tokenizer.json", "vocabulary.txt"}));
    // The small files were kept; only the rest of model.bin was asked for.
    const auto requests = host_.requests();
    EXPECT_TRUE(requests.back().ends_with(" Range: bytes=120000-")) << requests.back();
    EXPECT_EQ(std::count_if(
                  requests.begin(), requests.end(),
                  [](const std::string& r) { return r.find("config.json") != std::string::npos; }),
              1);
}

// One way for a download to fail. `spoil` changes the files before they are published, and
// `publish` set to false leaves the host without the repository. Afterwards the error must contain
// `message_part`, and `absent_file` must not exist under its final name.
struct FailureCase {
    const char* label;
    std::function<void(std::map<std::string, FakeModelHost::File>&)> spoil;
    bool publish;
    const char* message_part;
    const char* absent_file;
};

TEST_F(ModelStore, FailedFetchesKeepNothingUnderAFinalName) {
    // The weights have 300000 bytes, so the listed sizes are wrong by ten in either direction;
    // config.json has 20 bytes and is listed with 3. The digest case leaves the size right, so
    // that only the hash can reveal the difference.
    const std::vector<FailureCase> cases{
        {"repository not found", [](auto&) {}, false, "the model host does not have it (HTTP 404)", "config.json"},
        {"listed file not found", [](auto& files) { files["tokenizer.json"].missing = true; }, true,
         "the model host does not have it (HTTP 404)", "tokenizer.json"},
        {"weights larger than listed", [](auto& files) { files["model.bin"].listed_size = 299990; },
         true, "expected 299990", "model.bin"},
        {"weights smaller than listed",
         [](auto& files) { files["model.bin"].listed_size = 300010; }, true, "expected 300010",
         "model.bin"},
        {"small file of the wrong size", [](auto& files) { files["config.json"].listed_size = 3; },
         true, "expected 3", "config.json"},
        {"weights with another digest",
         [](auto& files) { files["model.bin"].listed_sha256 = std::string(64, 'a'); }, true,
         "SHA-256", "model.bin"},
        {"no tokenizer", [](auto& files) { files.erase("tokenizer.json"); }, true,
         "has no tokenizer.json", "model.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Files kept from the previous case would be taken as already downloaded, and its
        // repository would still be published, so both sides start anew.
        testing::use_fresh_home();
        host_.reset();
        // Spoiling a copy keeps one case's damage out of the next.
        auto files = files_;
        c.spoil(files);
        if (c.publish) host_.add_repository(BASE_EN, files);
        try {
            ensure_model("base.en");
            ADD_FAILURE() << "no failure";
        } catch (const ModelStoreError& error) {
            const std::string message = error.what();
            // The port differs from run to run, so the check stops just before it.
            EXPECT_TRUE(
                message.starts_with("Could not download model base.en from http://127.0.0.1:"))
                << message;
            EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        }
        EXPECT_FALSE(fs::exists(directory() / c.absent_file));
        EXPECT_FALSE(is_complete_model(directory()));
        for (const auto& name : names_in(directory())) {
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
        }
    }
}

TEST_F(ModelStore, NoNetworkIsAClearErrorAndTheNextCallRetries) {
    host_.add_repository(BASE_EN, files_);
    // Offline leaves the published repository in place, so going online again is all the second
    // call needs.
    host_.set_offline(true);
    try {
        ensure_model("base.en");
        ADD_FAILURE() << "no failure";
    } catch (const ModelStoreError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Could not download model base.en from "))
            << error.what();
        // Plain words for the banner; the technical cause is in the log.
        EXPECT_TRUE(std::string(error.what()).ends_with(": the model host could not be reached. Check the internet "
                                                        "connection and try again."))
            << error.what();
    }
    EXPECT_FALSE(is_complete_model(directory()));

    host_.set_offline(false);
    EXPECT_TRUE(is_complete_model(ensure_model("base.en")));
}

}  // namespace
}  // namespace tesk::speech
