// Export of transcripts the page has assembled, and transcription of an
// audio file through the same pipeline as a dictation (never pasted).

#include "app/app_delegate.h"
#include "app/history_commands.h"
#include "app/page_script.h"
#include "core/logging.h"

namespace tesk::app {
namespace {

const std::vector<std::string> AUDIO_FILE_TYPES = {"mp3", "m4a", "wav", "aac", "ogg",
                                                   "flac", "webm", "wma", "caf", "aiff"};
constexpr size_t MIN_UPLOAD_SAMPLES = 8000;  // 0.5 s

}  // namespace

// The text is copied into the closure because the save runs later, after this call has returned
// and the caller's string may be gone.
void AppDelegate::_export_transcripts(const std::string& content, const std::string& format) {
    save_export(format, [content] { return content; });
}

// Only the format is captured. The history is read once the user has picked a path, so a cancelled
// dialog costs no read and the export holds the rows stored at that moment.
void AppDelegate::_export_history(const std::string& format) {
    save_export(format, [format] { return history_export(format); });
}

// Shared by both exports, which differ only in how they produce the content. The task holds a
// shared pointer to the delegate, so the delegate outlives the wait in the main loop's queue.
void AppDelegate::save_export(const std::string& format, std::function<std::string()> content) {
    auto self = shared_from_this();
    platform_.main_loop->post([self, format, content = std::move(content)] {
        // Nothing may leave this task: the main loop's C frames are above it.
        try {
            self->write_export(format, content);
        } catch (...) {
            logging::log_exception(*logging::get("app"), spdlog::level::err, "Export failed");
        }
    });
}

void AppDelegate::write_export(const std::string& format, const std::function<std::string()>& content) {
    // Every format but "json" is saved as txt, so the extension is one of two fixed strings and
    // never the raw argument.
    const std::string extension = format == "json" ? "json" : "txt";
    const auto path = platform_.dialogs->save_panel("tesk-transcripts." + extension, {extension});
    if (!path) return;
    std::string error;
    try {
        // The content is built inside the try, so a failed history read ends in the same warning
        // banner as a failed write.
        if (const auto failure = write_export_file(*path, content())) error = *failure;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) {
        _run_js(page::show_banner({"success", "Transcripts exported", std::nullopt, 3000, std::nullopt}));
    } else {
        _run_js(page::show_banner({"warning", "Export failed", error, 5000, std::nullopt}));
    }
}

// The check here gives quick feedback before a dialog opens. It reserves nothing, which is why
// start_upload checks the state again.
void AppDelegate::_open_upload_file_picker() {
    if (recording_state() != "idle") {
        _run_js(page::show_banner({"warning", "Cannot upload while recording", std::nullopt, 3000, std::nullopt}));
        return;
    }
    auto self = shared_from_this();
    platform_.main_loop->post([self] {
        try {
            self->start_upload();
        } catch (const std::exception& e) {
            logging::log_exception(*logging::get("app"), spdlog::level::err, "Upload failed");
            // Also covers a failure after start_upload has set the state to "processing"; without
            // the reset, later uploads would be refused as if a recording were running.
            self->_reset_to_idle(std::string("Upload failed: ") + e.what());
        } catch (...) {
            logging::log_exception(*logging::get("app"), spdlog::level::err, "Upload failed");
            self->_reset_to_idle("Upload failed: unknown error");
        }
    });
}

void AppDelegate::start_upload() {
    const auto path = platform_.dialogs->open_panel("Upload Audio File", AUDIO_FILE_TYPES);
    if (!path) return;
    {
        // The state may have changed while the panel was open. Testing and setting it under one
        // lock lets a single caller move from "idle" to "processing"; the lock is released before
        // the background work starts.
        std::lock_guard guard(_recording_lock);
        if (_recording_state != "idle") return;
        _recording_state = "processing";
    }
    // The copy is taken here, on the UI thread that owns the map.
    start_background("process_uploaded_file", [self = shared_from_this(), file = *path, settings = _settings] {
        self->_process_uploaded_file(file, settings);
    });
}

// Runs on the background task and reports each failure twice: to the page through _reset_to_idle
// and to the caller through the returned outcome.
ProcessOutcome AppDelegate::_process_uploaded_file(const std::filesystem::path& path, Settings settings) {
    try {
        post_overlay(&OverlayPort::show_processing);
        const std::string name = path.stem().string();
        _set_status("processing", "Processing " + name + "...");
        AudioBuffer audio = services_.decode_audio_file(path);
        // At 16 kHz, 7999 samples are refused and 8000 go through. An empty decode result ends
        // here too.
        if (audio.size() < MIN_UPLOAD_SAMPLES) {
            _reset_to_idle("Audio file too short");
            return ProcessOutcome::failure("Audio file too short");
        }
        // Settings came in by value, so pasting is turned off for this file alone and the user's
        // own setting stays as it is.
        settings["setting-autopaste"] = false;
        text::AppContext context;
        context.app_name = name;
        context.mode = "upload";
        return _process(std::move(audio), context, std::move(settings));
    } catch (const std::exception& e) {
        logging::log_exception(*logging::get("app"), spdlog::level::err, "Upload processing failed");
        const std::string message = std::string("Upload failed: ") + e.what();
        _reset_to_idle(message);
        return ProcessOutcome::failure(message);
    } catch (...) {
        logging::log_exception(*logging::get("app"), spdlog::level::err, "Upload processing failed");
        _reset_to_idle("Upload failed: unknown error");
        return ProcessOutcome::failure("Upload failed: unknown error");
    }
}

}  // namespace tesk::app
