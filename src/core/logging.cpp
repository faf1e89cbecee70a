#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "core/atomic_file.h"
#include "core/trace.h"

namespace tesk::logging {
namespace fs = std::filesystem;
namespace {

// A size-rotated file with numbered copies (app.log.1 is the newest). It
// rolls over before a record would take the file to max_bytes, so no record
// is ever split across files or written twice.
class NumberedRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    NumberedRotatingSink(fs::path path, size_t max_bytes, int backup_count)
        : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
        open(/*truncate=*/false);
        size_ = file_.size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (size_ > 0 && size_ + formatted.size() >= max_bytes_) rotate();
        file_.write(formatted);
        file_.flush();
        size_ += formatted.size();
    }
    void flush_() override { file_.flush(); }

private:
    fs::path numbered(int n) const { return fs::path(path_.string() + "." + std::to_string(n)); }

    void rotate() {
        file_.close();
        std::error_code ignored;
        fs::remove(numbered(backup_count_), ignored);
        for (int n = backup_count_ - 1; n >= 1; --n) {
            if (fs::exists(numbered(n), ignored)) fs::rename(numbered(n), numbered(n + 1), ignored);
        }
        if (backup_count_ > 0) fs::rename(path_, numbered(1), ignored);
        open(/*truncate=*/true);
        size_ = 0;
    }

    // The log can hold what the user said: the file is the user's alone
    // before spdlog, which creates files through the umask, opens it.
    void open(bool truncate) {
        try {
            prepare_private_file(path_);
        } catch (const FileWriteError& error) {
            throw spdlog::spdlog_ex(error.what());
        }
        file_.open(path_, truncate);
    }

    fs::path path_;
    size_t max_bytes_;
    int backup_count_;
    spdlog::details::file_helper file_;
    size_t size_ = 0;
};

// Every logger writes to the app fan-out; the hotkey logger also to its own.
// The fan-outs live for the whole process so loggers can be made at any time.
struct Fanouts {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> app = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> hotkey =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::mutex loggers_lock;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Fanouts& fanouts() {
    static auto* instance = new Fanouts;  // outlives static destructors that may still log
    return *instance;
}

constexpr const char* HOTKEY_LOGGER = "tesk.hotkey";

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
    std::string name = module.empty() ? "tesk" : "tesk." + std::string(module);
    auto& f = fanouts();
    std::lock_guard guard(f.loggers_lock);
    if (auto it = f.loggers.find(name); it != f.loggers.end()) return it->second;
    std::vector<spdlog::sink_ptr> sinks{f.app};
    if (name == HOTKEY_LOGGER) sinks.push_back(f.hotkey);
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    f.loggers.emplace(name, logger);
    return logger;
}

void install_log_writers(const fs::path& log_dir, size_t max_bytes, int backup_count) {
    auto app = std::make_shared<NumberedRotatingSink>(log_dir / "app.log", max_bytes, backup_count);
    app->set_pattern("%Y-%m-%d %H:%M:%S,%e [%n] %v");
    auto hotkey =
        std::make_shared<NumberedRotatingSink>(log_dir / "hotkey.log", max_bytes, backup_count);
    hotkey->set_pattern("%Y-%m-%d %H:%M:%S,%e: %v");
    auto& f = fanouts();
    f.app->set_sinks({app});
    f.hotkey->set_sinks({hotkey});
}

void remove_log_writers() {
    auto& f = fanouts();
    f.app->set_sinks({});
    f.hotkey->set_sinks({});
}

void log_exception(spdlog::logger& logger, spdlog::level::level_enum level,
                   std::string_view message, std::exception_ptr error) {
    logger.log(level, "{}\n{}", message, describe_exception(error));
}

}  // namespace tesk::logging
