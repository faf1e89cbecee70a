// The history's search box: any text the user types becomes an FTS5 query.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "storage/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool seeded = [] {
        tesk::fuzz::private_home();
        for (const char* text : {"first note about kubernetes", "second \"quoted\" text", "caf\u00e9 na\u00efve AND OR",
                                 "NEAR(a b) * ^ - : column"})
            tesk::storage::save_transcript("raw", text, "Code", "code", 1, 3);
        return true;
    }();
    (void)seeded;
    // Every query must either find rows or find none: a database error here
    // would be the user's typing breaking the search.
    tesk::storage::search_transcripts(std::string(tesk::fuzz::as_text(data, size)), 20);
    return 0;
}
