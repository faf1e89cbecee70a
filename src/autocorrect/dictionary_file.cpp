/*
 * Finds the spelling dictionary on disk or downloads it, blocking the calling thread meanwhile. A
 * file that is found is returned as it is; the size and checksum are handed only to the download.
 */
#include "autocorrect/dictionary_file.h"

#include <mutex>

#include "autocorrect/symspell.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/resources.h"
#include "net/download.h"

namespace tesk::autocorrect {

std::filesystem::path find_or_download_dictionary(const std::string& base_url) {
    // Two downloads of one target must never overlap.
    static std::mutex download_lock;
    // Held from the search onwards, so a caller that had to wait searches after the other download
    // has ended and can use its file.
    const std::lock_guard guard(download_lock);
    if (auto found = find_data_file(SYMSPELL_DICTIONARY_FILE)) return *found;

    const std::filesystem::path target = user_data_file(SYMSPELL_DICTIONARY_FILE);
    const std::string url = base_url + "/" + SYMSPELL_DICTIONARY_NAME;
    logging::get("autocorrect")->info("Downloading the spelling dictionary from {}", url);
    net::DownloadOptions options;
    options.expected_sha256 = SYMSPELL_DICTIONARY_SHA256;
    options.expected_size = SYMSPELL_DICTIONARY_BYTES;
    try {
        net::download_verified(url, target, options);
    } catch (const std::exception& error) {
        // Callers need to handle one exception type; the cause survives only as text.
        throw DictionaryError(std::string("spelling dictionary missing and not downloaded: ") +
                              error.what());
    }
    return target;
}

std::filesystem::path symspell_dictionary_path() {
    return find_or_download_dictionary(config::resolved().SYMSPELL_BASE_URL);
}

}  // namespace tesk::autocorrect
