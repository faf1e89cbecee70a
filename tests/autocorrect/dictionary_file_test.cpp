// The dictionary's first-use download from a loopback file host.
#include "autocorrect/dictionary_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "autocorrect/symspell.h"
#include "core/resources.h"
#include "fakes/http_server.h"
#include "support/temp_home.h"

namespace tesk::autocorrect {
namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

class DictionaryDownloadTest : public ::testing::Test {
  protected:
    // Order matters: the shipped bytes are read while TESK_DATA_DIR still points at them, and only
    // then are the data directory and the home replaced by fresh ones. The last assertion proves
    // that the look-up now finds nothing, so no test can pass on a leftover copy.
    void SetUp() override {
        const auto shipped = find_data_file(SYMSPELL_DICTIONARY_FILE);
        ASSERT_TRUE(shipped) << "TESK_DATA_DIR must hold the SymSpell dictionary";
        content_ = read_all(*shipped);
        // Copied into a string, because the setenv below may invalidate the pointer getenv
        // returned and TearDown still needs the old value.
        data_dir_ = std::getenv("TESK_DATA_DIR");
        // No data directory holds it now: only a download can bring it.
        setenv("TESK_DATA_DIR", tesk::testing::make_temp_dir().c_str(), 1);
        tesk::testing::use_fresh_home();
        ASSERT_FALSE(find_data_file(SYMSPELL_DICTIONARY_FILE));
    }
    // The environment belongs to the whole process, so the old value goes back for tests that run
    // later.
    void TearDown() override { setenv("TESK_DATA_DIR", data_dir_.c_str(), 1); }

    // The handler owns the body, since requests arrive after this call has returned.
    void serve(std::string body) {
        host_.route("GET", std::string("/symspell/") + SYMSPELL_DICTIONARY_NAME,
                    [body = std::move(body)](const fakes::HttpRequest& request) {
                        return fakes::serve_bytes(request, body);
                    });
    }

    std::string content_;
    std::string data_dir_;
    fakes::FakeHttpServer host_;
};

TEST_F(DictionaryDownloadTest, AMissingDictionaryIsDownloadedOnceAndVerified) {
    serve(content_);
    const auto path = find_or_download_dictionary(host_.url("/symspell"));
    EXPECT_EQ(path, user_data_file(SYMSPELL_DICTIONARY_FILE));
    EXPECT_EQ(read_all(path), content_);
    EXPECT_EQ(find_or_download_dictionary(host_.url("/symspell")), path);  // found this time
    // Still one request after two calls: the second was answered from the file the first one
    // stored.
    EXPECT_EQ(host_.request_count(), 1u);
    SymSpell sym(1);
    sym.load_dictionary(path, 0, 1);
    // This count does not fit in 32 bits, so the check also catches a loader that narrows it.
    EXPECT_EQ(sym.count_of("the"), 23135851162);
}

TEST_F(DictionaryDownloadTest, AFileThatIsNotTheDictionaryIsRefused) {
    std::string altered = content_;
    // Flipping one bit keeps the length unchanged, so a check of the size alone would let this
    // body through.
    altered[100] ^= 1;
    serve(altered);
    EXPECT_THROW(find_or_download_dictionary(host_.url("/symspell")), DictionaryError);
    EXPECT_FALSE(std::filesystem::exists(user_data_file(SYMSPELL_DICTIONARY_FILE)));
}

// A host that never ends its answer is cut off at the dictionary's size, not
// left to fill the disk.
TEST_F(DictionaryDownloadTest, AnEndlessAnswerStopsAtTheDictionarysSize) {
    host_.route("GET", std::string("/symspell/") + SYMSPELL_DICTIONARY_NAME, [](const fakes::HttpRequest&) {
        fakes::HttpReply reply = fakes::HttpReply::text(200, std::string(64 * 1024, 'a'));
        reply.endless = true;
        return reply;
    });
    EXPECT_THROW(find_or_download_dictionary(host_.url("/symspell")), DictionaryError);
    EXPECT_FALSE(find_data_file(SYMSPELL_DICTIONARY_FILE));
    const auto folder = user_data_file(SYMSPELL_DICTIONARY_FILE).parent_path();
    // Either outcome is fine: the folder was never created, or it was created and left empty.
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder)) << "not even a partial file";
}

TEST_F(DictionaryDownloadTest, AnUnreachableHostIsADictionaryError) {
    // This test registers no route, so host_ has no dictionary to give at this path.
    EXPECT_THROW(find_or_download_dictionary(host_.url("/elsewhere")), DictionaryError);
    EXPECT_FALSE(find_data_file(SYMSPELL_DICTIONARY_FILE));
}

}  // namespace
}  // namespace tesk::autocorrect
