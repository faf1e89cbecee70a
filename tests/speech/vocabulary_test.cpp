/*
 * Checks the stored vocabulary, a JSON file of spoken-to-written corrections and boost terms, and
 * the glossary prompt built from those terms. The fixture gives each test a fresh home, so the
 * first call there loads the file or writes the defaults, and later calls work on a cached copy
 * that changes save back. A test that plants its own file must therefore do so before anything is
 * loaded. Many checks compare the returned values as well as the exact bytes on disk.
 */
#include "speech/vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/config.h"
#include "support/scoped_umask.h"
#include "support/temp_home.h"

namespace tesk::speech {
namespace {
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Looked up on each call instead of being kept, so that it follows the home the fixture has just
// set up.
fs::path vocabulary_path() { return config::paths().VOCABULARY_FILE; }

// The marker differs from the one in fixture(), so a missing file and a missing fixture can never
// compare equal.
std::string file_content() { return read_file(vocabulary_path()).value_or("<missing>"); }

// Without TESK_TEST_FIXTURES the name is resolved against the working directory.
std::string fixture(const char* name) {
    const char* dir = std::getenv("TESK_TEST_FIXTURES");
    return read_file(fs::path(dir ? dir : "") / name).value_or("<missing fixture>");
}

// Goes around the vocabulary functions, so a vocabulary already in the cache does not notice the
// new content.
void write_vocabulary_file(std::string_view content) {
    write_file_atomically(vocabulary_path(), content, 0644);
}

// The boost prompt with a budget no vocabulary reaches, counted in bytes.
std::string unlimited_prompt() {
    return get_boost_prompt([](std::string_view text) { return text.size(); }, 100'000);
}

std::string repeat(std::string_view unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

class VocabularyTest : public ::testing::Test {
protected:
    void SetUp() override { testing::use_fresh_home(); }
};

TEST_F(VocabularyTest, FirstRunWritesTheDefaultFile) {
    // Must come first, since loading is what creates the file compared on the next line.
    const Json vocabulary = load_vocabulary();
    EXPECT_EQ(file_content(), fixture("default_vocabulary.json"));
    EXPECT_EQ(vocabulary, _DEFAULT_VOCABULARY());
    EXPECT_EQ(get_corrections().size(), 28u);
    EXPECT_EQ(get_corrections().begin().key(), "cube control");
    EXPECT_EQ(get_boost_terms().size(), 30u);
    EXPECT_EQ(unlimited_prompt(),
              "Glossary: kubectl, nginx, PyTorch, Postgres, PostgreSQL, gRPC, webpack, "
              "TypeScript, JavaScript, GraphQL, Redis, Docker, Kubernetes, GitHub, GitLab, "
              "FastAPI, pytest, NumPy, pandas, Terraform, VS Code, localhost, API, REST, JSON, "
              "YAML, SQL, SSH, HTTP, HTTPS.");
    // Known words are lower-cased, but a term of two words such as "vs code" stays one entry.
    const auto known = get_known_words();
    EXPECT_THAT(known, Contains("vs code"));
    EXPECT_THAT(known, Contains("kubectl"));
    EXPECT_THAT(known, Contains("postgresql"));
    EXPECT_THAT(known, Not(Contains("PostgreSQL")));
}

// The vocabulary holds the user's names and terms: theirs alone, also under
// the usual umask.
TEST_F(VocabularyTest, FileIsTheUsersAlone) {
    // Under 022 a plainly created file would get 0644 and a directory 0755, so the modes below
    // must be set on purpose.
    const testing::ScopedUmask desktop_mask(022);
    load_vocabulary();
    // A change rewrites the file, so the mode has to hold for the rewritten one too.
    add_correction("cube control", "kubectl");
    EXPECT_EQ(testing::mode_of(vocabulary_path()), 0600u);
    EXPECT_EQ(testing::mode_of(vocabulary_path().parent_path()), 0700u);
}

TEST_F(VocabularyTest, FileFormAndExtraMembersSurviveAChange) {
    // Written by a reference JSON writer: non-ASCII as \u escapes (surrogate
    // pairs above the BMP), control characters escaped, empties as {} and [].
    const std::string original = fixture("escaped_vocabulary.json");
    write_vocabulary_file(original);
    // Matches nothing but still writes, which makes this a pure round trip from parsing to
    // writing.
    remove_correction("not there");
    EXPECT_EQ(file_content(), original);
    EXPECT_EQ(get_corrections()["caf\u00e9"], "na\u00efve \U0001F600");
    EXPECT_EQ(load_vocabulary()["notes"]["by"], "me");
}

TEST_F(VocabularyTest, UnusableFilesAreReplacedByTheDefaults) {
    // Covers broken JSON, valid JSON that is not an object, an empty file and bytes that are not
    // UTF-8.
    for (const char* content : {"{not json", "[1, 2]", "\"text\"", "", "\xff\xfe{}"}) {
        // A new home for each content: the file is read only once, so the vocabulary of the
        // previous pass would otherwise answer.
        testing::use_fresh_home();
        write_vocabulary_file(content);
        EXPECT_EQ(load_vocabulary(), _DEFAULT_VOCABULARY()) << content;
        EXPECT_EQ(file_content(), fixture("default_vocabulary.json")) << content;
    }
}

TEST_F(VocabularyTest, MissingOrMistypedMembersReadAsEmptyUntilAChange) {
    // An object is kept even when its members are unusable; the defaults do not fill the gaps.
    write_vocabulary_file(R"({"other": 1, "boost_terms": "not a list"})");
    EXPECT_TRUE(get_corrections().empty());
    EXPECT_TRUE(get_boost_terms().empty());
    EXPECT_EQ(unlimited_prompt(), "");
    // The mistyped "boost_terms" is replaced where it stands, while the absent "corrections" is
    // appended after it.
    add_correction("Spoken", "Written");
    EXPECT_EQ(file_content(),
              "{\n  \"other\": 1,\n  \"boost_terms\": [\n    \"Written\"\n  ],\n"
              "  \"corrections\": {\n    \"spoken\": \"Written\"\n  }\n}");
}

TEST_F(VocabularyTest, AddLowerCasesAndTrimsAndKeepsPositions) {
    // Trimmed and lower-cased, the key equals the first default key, so the entry is overwritten
    // in place and the count stays 28.
    add_correction("  Cube Control \t", "  kubectl ");
    auto corrections = get_corrections();
    EXPECT_EQ(corrections.size(), 28u);
    EXPECT_EQ(corrections.begin().key(), "cube control");
    EXPECT_EQ(get_boost_terms().size(), 30u);

    add_correction("\u00c9COLE \u03a3", " \u00c9cole ");  // non-ASCII capitals
    // The variable holds its own copy, so it has to be fetched again after each change.
    corrections = get_corrections();
    EXPECT_EQ(std::prev(corrections.end()).key(), "\u00e9cole \u03c3");
    EXPECT_EQ(std::prev(corrections.end()).value(), "\u00c9cole");
    EXPECT_EQ(get_boost_terms().back(), "\u00c9cole");

    add_correction("kube thing", "kubectl");  // value already a boost term: not appended twice
    EXPECT_EQ(get_boost_terms().size(), 31u);
    // Removing a correction leaves behind the boost term that came with it.
    remove_correction("\u00e9cole \u03c3");
    EXPECT_EQ(get_boost_terms().back(), "\u00c9cole");
    EXPECT_EQ(load_vocabulary(), Json::parse(file_content()));
}

TEST_F(VocabularyTest, ValidationMessagesInOrderOnUntrimmedText) {
    const std::string limit = "Correction entries must be under 200 characters";
    struct Case {
        std::string wrong, right, message;
    };
    // The checks run in the order empty key, empty value, length, newline; rows that break two
    // rules show which one wins. Emptiness is judged after trimming, but length and newlines on
    // the text as passed, so "x\n" is refused although trimming would remove its newline.
    const Case refused[] = {
        {"", "x", "Correction key cannot be empty"},
        {" \t\u3000", "", "Correction key cannot be empty"},
        {"a", "  ", "Correction value cannot be empty"},
        {repeat("a", 201), "", "Correction value cannot be empty"},
        {repeat("a", 201), "b\nc", limit},
        {"a", repeat("\u00e9", 201), limit},
        {" " + repeat("a", 199) + " ", "x", limit},  // 201 before trimming
        {"a\nb", "x", "Correction entries cannot contain newlines"},
        {"a", "x\n", "Correction entries cannot contain newlines"},
    };
    // Creates the file, so that the comparison after the loop is against real content.
    load_vocabulary();
    const std::string before = file_content();
    for (const auto& c : refused) {
        try {
            add_correction(c.wrong, c.right);
            ADD_FAILURE() << "accepted: " << c.wrong;
        } catch (const InvalidCorrectionError& error) {
            EXPECT_EQ(error.what(), c.message) << c.wrong;
        }
    }
    EXPECT_EQ(file_content(), before);

    // Exactly 200 characters pass, even when they take 400 bytes.
    add_correction(repeat("a", 200), repeat("\u00e9", 200));
    add_correction("carriage\rreturn", "kept\r");
    const auto corrections = get_corrections();
    EXPECT_EQ(corrections[repeat("a", 200)], repeat("\u00e9", 200));
    EXPECT_EQ(corrections["carriage\rreturn"], "kept");  // the trailing CR is white space
}

TEST_F(VocabularyTest, RemoveMatchesLowerCasedOrExactKeyButNeverTrims) {
    remove_correction("Cube Control");
    EXPECT_FALSE(get_corrections().contains("cube control"));
    // The surrounding spaces are not trimmed, so nothing matches and "engine x" stays.
    remove_correction(" engine x ");
    EXPECT_TRUE(get_corrections().contains("engine x"));
    // Default keys with capitals go when passed as the page shows them.
    remove_correction("cube CTL");
    remove_correction("graph QL");
    EXPECT_FALSE(get_corrections().contains("cube CTL"));
    EXPECT_FALSE(get_corrections().contains("graph QL"));
    EXPECT_TRUE(get_corrections().contains("graph Q L"));
    // Three of the 28 defaults are gone: "cube control", "cube CTL" and "graph QL".
    EXPECT_EQ(get_corrections().size(), 25u);
    EXPECT_EQ(get_boost_terms().size(), 30u);

    // A lower-cased twin added by the user and the capitalised default are told apart.
    add_correction("G R P C", "grpc-user");
    // Both spellings exist now, and the exact key wins over the lower-cased one.
    remove_correction("G R P C");
    EXPECT_FALSE(get_corrections().contains("G R P C"));
    EXPECT_EQ(get_corrections()["g r p c"], "grpc-user");
}

TEST_F(VocabularyTest, RemovingNothingStillWritesTheFile) {
    load_vocabulary();
    // The cache outlives the file, so the next change writes the whole vocabulary out again.
    fs::remove(vocabulary_path());
    remove_correction("no such key");
    EXPECT_EQ(file_content(), fixture("default_vocabulary.json"));
}

TEST_F(VocabularyTest, SetBoostTermsKeepsOnlyValidEntries) {
    // Length counts before trimming: 199 characters plus two spaces make 201 and are dropped, 198
    // plus two make 200 and stay. Duplicates are kept.
    set_boost_terms(Json::array({42, "", "   ", repeat("x", 201), "a\nb", " dup ", "dup",
                                 "x\ry", nullptr, " " + repeat("\u00e9", 199) + " ",
                                 " " + repeat("\u00e9", 198) + " "}));
    EXPECT_THAT(get_boost_terms(), ElementsAre("dup", "dup", "x\ry", repeat("\u00e9", 198)));
    EXPECT_EQ(unlimited_prompt(), "Glossary: dup, x\ry, " + repeat("\u00e9", 198) + ".");
    EXPECT_EQ(Json::parse(file_content())["boost_terms"].size(), 4u);
    EXPECT_EQ(get_corrections().size(), 28u);

    set_boost_terms(Json::array());
    EXPECT_EQ(unlimited_prompt(), "");
    EXPECT_EQ(Json::parse(file_content())["boost_terms"], Json::array());
    set_boost_terms(Json("not a list"));
    EXPECT_TRUE(get_boost_terms().empty());
}

TEST_F(VocabularyTest, BoostPromptKeepsTheLeadingTermsThatFitWhole) {
    set_boost_terms(Json::array({"Node.js", "VS Code", "C++", "Acme Inc."}));
    // A term that ends a sentence gets no second full stop.
    const std::string all = "Glossary: Node.js, VS Code, C++, Acme Inc.";
    struct Case {
        size_t max_tokens;
        std::string prompt;
    };
    // Counted in bytes: the budget of each case is the length of a prompt.
    const std::vector<Case> cases{
        {all.size(), all},
        {all.size() - 1, "Glossary: Node.js, VS Code, C++."},
        {std::string("Glossary: Node.js, VS Code.").size(), "Glossary: Node.js, VS Code."},
        {std::string("Glossary: Node.js.").size(), "Glossary: Node.js."},
        {std::string("Glossary: Node.js.").size() - 1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_boost_prompt([](std::string_view text) { return text.size(); }, c.max_tokens),
                  c.prompt)
            << c.max_tokens;
    }
}

TEST_F(VocabularyTest, FileIsReadOnlyOnce) {
    load_vocabulary();
    // Written after the load, so the edit goes unseen and the 30 default terms remain.
    write_vocabulary_file(R"({"corrections": {}, "boost_terms": ["edited"]})");
    EXPECT_EQ(get_boost_terms().size(), 30u);
}

TEST_F(VocabularyTest, WriteFailuresKeepTheCacheAndReachTheCaller) {
    // A directory where the file should be: it can be neither read nor replaced.
    fs::create_directories(vocabulary_path());
    // Loading does not throw here; the defaults are served from memory.
    EXPECT_EQ(load_vocabulary(), _DEFAULT_VOCABULARY());
    // The cache is changed although the write fails, so the correction works until the process
    // ends or the cache is replaced.
    EXPECT_THROW(add_correction("new spoken", "NewWritten"), FileWriteError);
    EXPECT_EQ(get_corrections()["new spoken"], "NewWritten");
    EXPECT_TRUE(fs::is_directory(vocabulary_path()));
}

TEST_F(VocabularyTest, ConcurrentChangesAllLand) {
    // The prefixes keep the keys of the two threads apart. Neither thread finds a loaded
    // vocabulary, so the first load is contended as well.
    auto adder = [](std::string_view prefix) {
        for (int i = 0; i < 50; ++i) {
            add_correction(fmt::format("{}{}", prefix, i), fmt::format("W{}", i));
        }
    };
    std::thread first(adder, "first ");
    std::thread second(adder, "second ");
    first.join();
    second.join();
    // 28 defaults plus twice 50; a lost update would make it fewer.
    EXPECT_EQ(get_corrections().size(), 128u);
    EXPECT_EQ(Json::parse(file_content()), load_vocabulary());
}

}  // namespace
}  // namespace tesk::speech
