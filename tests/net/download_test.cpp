// Verified downloads against a loopback file host: a file at the target path
// is always the whole, verified file, and failures leave nothing behind.
#include "net/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/atomic_file.h"
#include "fakes/http_server.h"
#include "net/sha256.h"
#include "support/temp_home.h"

namespace tesk::net {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::HttpRequest;
using std::chrono::milliseconds;

// Downloads a 300000-byte file from a loopback host and checks the result or the exception, then
// what is left in the target folder. serve() sets the route and lets a test bend the reply by
// cutting, delaying or slicing it, while verified() supplies the size and digest the file must
// have. Without resuming, a failure must leave no new file. With PartialDownload::resume, the
// bytes of a broken transfer stay at partial_path() and the next call continues from them.
std::string random_bytes(size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string digest_of(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest();
}

std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// A set, because a folder is listed in no fixed order. A folder that does not exist throws, so an
// empty result also shows that the folder is there.
std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename());
    return names;
}

class Download : public ::testing::Test {
protected:
    // Members are built in the order they are declared: the digest needs content_ and the target
    // needs directory_, so the order has to stay.
    const std::string content_ = random_bytes(300000);
    const std::string sha256_ = digest_of(content_);
    // Only the temporary folder exists at first; models/base is left for the download to create.
    const fs::path directory_ = testing::make_temp_dir() / "models" / "base";
    const fs::path target_ = directory_ / "model.bin";
    FakeHttpServer host_;

    // `adjust` runs on the finished reply, so it can look at the status that serve_bytes() chose.
    // It is copied into the handler, which is called long after serve() has returned.
    void serve(std::function<void(HttpReply&)> adjust = {}) {
        host_.route("GET", "/model.bin", [this, adjust](const HttpRequest& request) {
            HttpReply reply = fakes::serve_bytes(request, content_);
            if (adjust) adjust(reply);
            return reply;
        });
    }
    DownloadOptions verified() const {
        DownloadOptions options;
        options.expected_size = content_.size();
        options.expected_sha256 = sha256_;
        return options;
    }
};

TEST_F(Download, CompleteFileIsVerifiedAndRenamedIntoPlace) {
    serve();
    const DownloadResult result = download_verified(host_.url("/model.bin"), target_, verified());
    EXPECT_EQ(result.size, content_.size());
    EXPECT_EQ(result.sha256, sha256_);
    EXPECT_EQ(read_all(target_), content_);
    EXPECT_EQ(names_in(directory_), std::set<std::string>{"model.bin"});
    // Other users must be able to read the file, which would fail if it kept the mode of a private
    // temporary file.
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(Download, WithNothingExpectedStillReportsWhatArrived) {
    serve();
    // With no options there is nothing to compare with, so size and digest have to come from the
    // received bytes.
    const DownloadResult result = download_verified(host_.url("/model.bin"), target_);
    EXPECT_EQ(result.size, content_.size());
    EXPECT_EQ(result.sha256, sha256_);
}

TEST_F(Download, WrongFileLeavesTheOldTargetAndNoTemporaryFile) {
    serve();
    write_file_atomically(target_, "previous model", 0644);
    // The host sends the same 300000 bytes each time. The first two rows expect 300001 and 299999;
    // the last two can fail on the digest only.
    const struct {
        const char* what;
        std::optional<std::uint64_t> size;
        std::optional<std::string> sha256;
    } cases[] = {
        {"expected larger", content_.size() + 1, std::nullopt},
        {"expected smaller", content_.size() - 1, std::nullopt},
        {"other digest", content_.size(), digest_of("something else")},
        {"other digest, no size", std::nullopt, digest_of("something else")},
    };
    for (const auto& c : cases) {
        DownloadOptions options;
        options.expected_size = c.size;
        options.expected_sha256 = c.sha256;
        EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, options),
                     VerificationError)
            << c.what;
        EXPECT_EQ(read_all(target_), "previous model") << c.what;
        // A temporary file left behind would add a second name to the set.
        EXPECT_EQ(names_in(directory_), std::set<std::string>{"model.bin"}) << c.what;
    }
}

TEST_F(Download, OversizedFileFailsOnItsAnnouncedSize) {
    const std::string huge(4 << 20, 'x');
    host_.route("GET", "/model.bin",
                [&](const HttpRequest&) { return HttpReply::text(200, huge); });
    DownloadOptions options;
    options.expected_size = 1000;
    EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, options), VerificationError);
    EXPECT_TRUE(names_in(directory_).empty());
}

// Without a Content-Length and without end, a streamed download still stops
// at its expected size.
TEST_F(Download, EndlessFileStopsAtItsExpectedSize) {
    host_.route("GET", "/model.bin", [](const HttpRequest&) {
        // A block of 65536 bytes is below the expected 1 << 20, which is 1048576, so the limit is
        // crossed only as the stream goes on.
        HttpReply reply = HttpReply::text(200, std::string(64 * 1024, 'x'));
        reply.endless = true;
        return reply;
    });
    DownloadOptions options;
    options.expected_size = 1 << 20;
    options.stall_timeout_s = 5;
    // The exception type matters: data keeps coming, so the download must end on its size and not
    // on the stall time-out.
    EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, options), VerificationError);
    EXPECT_TRUE(names_in(directory_).empty());
}

TEST_F(Download, InterruptedTransferLeavesNothing) {
    serve([](HttpReply& reply) { reply.drop_after_bytes = 100000; });
    // A cut at 100000 of 300000 bytes is reported as a connection failure, not as a wrong file.
    // Resuming is not asked for, so the received part goes too.
    EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, verified()), ConnectionError);
    EXPECT_TRUE(names_in(directory_).empty());
}

TEST_F(Download, MissingFileIsAnHttpErrorAndLeavesNothing) {
    try {
        download_verified(host_.url("/nothing-here.bin"), target_, verified());
        FAIL() << "no exception";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    EXPECT_TRUE(names_in(directory_).empty());
}

TEST_F(Download, StalledTransferTimesOut) {
    // The body would start after 4 seconds and the client gives up after 1. The bound of 3.5
    // seconds below shows that it did not wait for the body.
    serve([](HttpReply& reply) { reply.delay_before_body = milliseconds(4000); });
    DownloadOptions options = verified();
    options.stall_timeout_s = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, options), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3500));
    EXPECT_TRUE(names_in(directory_).empty());
}

TEST_F(Download, ProgressRisesToTheWholeSize) {
    serve([](HttpReply& reply) {
        // 300000 bytes in slices of 30000 make 10 slices, about 200 ms in all. At one report per
        // 50 ms that leaves room for the three reports asked for below.
        reply.chunk_size = 30000;
        reply.chunk_delay = milliseconds(20);
    });
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    DownloadOptions options = verified();
    options.progress_interval_s = 0.05;
    options.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        reports.emplace_back(received, total);
    };
    download_verified(host_.url("/model.bin"), target_, options);

    // Asserted, not just expected, because front() and back() need a report to look at.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_LT(reports.front().first, content_.size());
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
    for (const auto& report : reports) EXPECT_EQ(report.second, content_.size());
    // The last report must show the whole size, even if the interval since the one before has not
    // passed.
    EXPECT_EQ(reports.back().first, content_.size());
}

TEST_F(Download, ThrowingProgressCancelsAndLeavesNothing) {
    serve([](HttpReply& reply) { reply.chunk_size = 30000; });
    DownloadOptions options = verified();
    options.progress = [](std::uint64_t received, std::optional<std::uint64_t>) {
        // Throws only once bytes have arrived, so that there is something to clean up.
        if (received > 0) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, options), std::runtime_error);
    EXPECT_TRUE(names_in(directory_).empty());
}

TEST_F(Download, FollowsTheHostsRedirectToItsStorage) {
    // A second server stands for the storage, so the redirect leads to a different address than
    // the one asked for.
    FakeHttpServer storage;
    storage.route("GET", "/blob", [&](const HttpRequest& request) {
        return fakes::serve_bytes(request, content_);
    });
    host_.route("GET", "/resolve/model.bin",
                [&](const HttpRequest&) { return HttpReply::redirect(302, storage.url("/blob")); });
    download_verified(host_.url("/resolve/model.bin"), target_, verified());
    EXPECT_EQ(read_all(target_), content_);
}

TEST_F(Download, ResumableDownloadContinuesWhereItBrokeOff) {
    serve([](HttpReply& reply) {
        // Cuts only the answer with the whole file. A resumed request gets a partial reply with
        // another status, so the second try can finish.
        if (reply.status == 200) reply.drop_after_bytes = 120000;
    });
    DownloadOptions options = verified();
    options.partial = PartialDownload::resume;
    EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, options), ConnectionError);
    EXPECT_FALSE(fs::exists(target_));
    // The 120000 bytes wait under the partial name; the target appears only when the file is whole
    // and verified.
    EXPECT_EQ(fs::file_size(partial_path(target_)), 120000u);

    std::vector<std::uint64_t> received;
    options.progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) {
        received.push_back(bytes);
    };
    const DownloadResult result = download_verified(host_.url("/model.bin"), target_, options);
    // The digest covers the whole file, including the part that the first try left on disk.
    EXPECT_EQ(result.sha256, sha256_);
    EXPECT_EQ(read_all(target_), content_);
    EXPECT_EQ(names_in(directory_), std::set<std::string>{"model.bin"});
    // Offsets start at 0, so with 120000 bytes on disk the first missing one is number 120000.
    EXPECT_EQ(host_.requests().at(1).header("Range"), "bytes=120000-");
    ASSERT_FALSE(received.empty());
    EXPECT_GT(received.front(), 120000u);  // counts the bytes already on disk
}

TEST_F(Download, ResumeStartsOverWhenTheServerIgnoresTheRangeOrItNoLongerFits) {
    DownloadOptions options = verified();
    options.partial = PartialDownload::resume;
    // When the range is ignored, the whole file arrives and must replace the part: appended to
    // 5000 bytes it would make 305000. The third part has the full length but the wrong bytes, and
    // the last is one byte longer than the file, so its range starts past the end.
    const struct {
        const char* what;
        std::string part;
        bool honour_range;
        bool size_known;
    } cases[] = {
        {"range ignored", content_.substr(0, 5000), false, true},
        {"stale part, range ignored", std::string(1000, 'z'), false, true},
        {"part as long as the file", std::string(content_.size(), 'z'), true, true},
        {"part past the end, size unknown (416)", std::string(content_.size() + 1, 'z'), true,
         false},
    };
    for (const auto& c : cases) {
        options.expected_size =
            c.size_known ? std::optional<std::uint64_t>(content_.size()) : std::nullopt;
        write_file_atomically(partial_path(target_), c.part, 0644);
        // The handler refers to the current row, so the route is set anew in each round.
        host_.route("GET", "/model.bin", [&](const HttpRequest& request) {
            if (c.honour_range) return fakes::serve_bytes(request, content_);
            return HttpReply::text(200, content_);
        });
        EXPECT_EQ(download_verified(host_.url("/model.bin"), target_, options).sha256, sha256_)
            << c.what;
        EXPECT_EQ(read_all(target_), content_) << c.what;
        EXPECT_EQ(names_in(directory_), std::set<std::string>{"model.bin"}) << c.what;
        // The next round must start with a part only, not with a finished target.
        fs::remove(target_);
    }
}

TEST_F(Download, ResumedBytesThatDoNotMatchAreDiscarded) {
    serve();
    // 5000 wrong bytes followed by the right rest give the correct size of 300000, so only the
    // digest can tell.
    write_file_atomically(partial_path(target_), std::string(5000, 'z'), 0644);
    DownloadOptions options = verified();
    options.partial = PartialDownload::resume;
    EXPECT_THROW(download_verified(host_.url("/model.bin"), target_, options), VerificationError);
    // The bad part must go as well: if it stayed, the next try would continue from it and fail in
    // the same way.
    EXPECT_TRUE(names_in(directory_).empty());
    // The next try starts from nothing and succeeds.
    EXPECT_EQ(download_verified(host_.url("/model.bin"), target_, options).sha256, sha256_);
}

}  // namespace
}  // namespace tesk::net
