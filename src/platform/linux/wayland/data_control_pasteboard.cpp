#include "platform/linux/wayland/data_control_pasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "core/logging.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace tesk::platform::linux_desktop {
namespace {

auto logger() { return logging::get("wayland"); }

// What we offer, and what we accept, as text: the Wayland names first, then
// the X11 names that XWayland clients ask for.
constexpr std::array<const char*, 5> TEXT_TYPES{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                                "TEXT", "STRING"};

// The longest wait for another application to hand over its clipboard, and
// the most text taken from it: a stuck or endless owner must not hang or
// flood the dictation.
constexpr int OWNER_REPLY_TIMEOUT_MS = 1000;
constexpr std::size_t MAX_TEXT_BYTES = 16 * 1024 * 1024;

bool write_all(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> read_until_closed(int fd) {
    std::string text;
    std::array<char, 65536> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OWNER_REPLY_TIMEOUT_MS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            logger()->warn("The clipboard's owner did not hand over its text in time");
            return std::nullopt;
        }
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > MAX_TEXT_BYTES) {
            logger()->warn("The clipboard holds more text than Tesk reads; treated as no text");
            return std::nullopt;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

// The C listeners: each turns the user data back into the pasteboard and
// keeps exceptions out of libwayland's frames.
struct DataControlListeners {
    static void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* mime_type) {
        auto* self = static_cast<DataControlPasteboard*>(data);
        self->offers_[offer].emplace_back(mime_type);
    }
    static void data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static const zwlr_data_control_offer_v1_listener listener{offer_type};
        auto* self = static_cast<DataControlPasteboard*>(data);
        self->offers_[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
    }
    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<DataControlPasteboard*>(data)->on_selection(offer);
    }
    static void finished(void* data, zwlr_data_control_device_v1*) {
        auto* self = static_cast<DataControlPasteboard*>(data);
        logger()->warn("The compositor withdrew the data-control device");
        zwlr_data_control_device_v1_destroy(self->device_);
        self->device_ = nullptr;
    }
    static void primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        // Only the clipboard is ours to use; the primary selection's offer is dropped.
        auto* self = static_cast<DataControlPasteboard*>(data);
        if (offer && offer != self->selection_) {
            self->offers_.erase(offer);
            zwlr_data_control_offer_v1_destroy(offer);
        }
    }
    static void send(void* data, zwlr_data_control_source_v1* source, const char* mime_type, int fd) {
        try {
            static_cast<DataControlPasteboard*>(data)->on_send(source, mime_type, fd);
        } catch (...) {
            close(fd);
        }
    }
    static void cancelled(void* data, zwlr_data_control_source_v1* source) {
        static_cast<DataControlPasteboard*>(data)->on_cancelled(source);
    }
};

namespace {
const zwlr_data_control_device_v1_listener device_listener{
    DataControlListeners::data_offer, DataControlListeners::selection, DataControlListeners::finished,
    DataControlListeners::primary_selection};
const zwlr_data_control_source_v1_listener source_listener{DataControlListeners::send,
                                                           DataControlListeners::cancelled};
}  // namespace

std::unique_ptr<DataControlPasteboard> DataControlPasteboard::create(std::shared_ptr<WaylandConnection> connection) {
    std::unique_ptr<DataControlPasteboard> pasteboard(new DataControlPasteboard(connection));
    const bool ready = connection->call([&] {
        auto* self = pasteboard.get();
        self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
            connection->bind("zwlr_data_control_manager_v1", &zwlr_data_control_manager_v1_interface, 2));
        wl_seat* seat = connection->seat();
        if (!self->manager_ || !seat) return false;
        self->device_ = zwlr_data_control_manager_v1_get_data_device(self->manager_, seat);
        zwlr_data_control_device_v1_add_listener(self->device_, &device_listener, self);
        return connection->roundtrip();  // the clipboard as it is now
    });
    if (!ready) return nullptr;
    return pasteboard;
}

DataControlPasteboard::DataControlPasteboard(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

DataControlPasteboard::~DataControlPasteboard() {
    connection_->call([this] {
        for (const auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        connection_->roundtrip();
    });
}

void DataControlPasteboard::on_selection(zwlr_data_control_offer_v1* offer) {
    if (selection_ && selection_ != offer) {
        offers_.erase(selection_);
        zwlr_data_control_offer_v1_destroy(selection_);
    }
    selection_ = offer;
}

void DataControlPasteboard::on_send(zwlr_data_control_source_v1* source, const std::string& mime_type, int fd) {
    std::string text;
    {
        std::lock_guard lock(served_lock_);
        text = served_text_;
    }
    const bool is_text = std::find(TEXT_TYPES.begin(), TEXT_TYPES.end(), mime_type) != TEXT_TYPES.end();
    if (source == source_ && is_text && !write_all(fd, text)) {
        logger()->warn("Could not hand the clipboard's text to the application that asked");
    }
    close(fd);
    if (source != source_ || !is_text) return;
    {
        std::lock_guard lock(served_lock_);
        ++reads_;
    }
    read_done_.notify_all();
}

void DataControlPasteboard::on_cancelled(zwlr_data_control_source_v1* source) {
    // Another application took the clipboard, or we replaced our own offer.
    if (source == source_) source_ = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}

std::optional<int> DataControlPasteboard::receive_text() {
    if (!selection_) return std::nullopt;
    const auto& types = offers_[selection_];
    const auto type = std::find_first_of(TEXT_TYPES.begin(), TEXT_TYPES.end(), types.begin(), types.end(),
                                         [](const char* ours, const std::string& theirs) { return theirs == ours; });
    if (type == TEXT_TYPES.end()) return std::nullopt;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    zwlr_data_control_offer_v1_receive(selection_, *type, pipe_fds[1]);
    wl_display_flush(connection_->display());
    close(pipe_fds[1]);
    return pipe_fds[0];
}

std::optional<std::string> DataControlPasteboard::read_text() {
    // Our own offer is answered from memory: reading it through the
    // compositor would count as the target's read.
    const auto fd = connection_->call([this]() -> std::optional<int> {
        if (source_) return -1;
        return receive_text();
    });
    if (!fd) return std::nullopt;
    if (*fd == -1) {
        std::lock_guard lock(served_lock_);
        return served_text_;
    }
    auto text = read_until_closed(*fd);
    close(*fd);
    return text;
}

void DataControlPasteboard::clear() {
    connection_->call([this] {
        if (!device_) return;
        zwlr_data_control_device_v1_set_selection(device_, nullptr);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        source_ = nullptr;
        connection_->roundtrip();
    });
}

bool DataControlPasteboard::write_text(const std::string& text) {
    {
        std::lock_guard lock(served_lock_);
        served_text_ = text;
        reads_ = 0;
    }
    return connection_->call([this] {
        if (!device_) return false;
        auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
        zwlr_data_control_source_v1_add_listener(source, &source_listener, this);
        for (const char* type : TEXT_TYPES) zwlr_data_control_source_v1_offer(source, type);
        zwlr_data_control_device_v1_set_selection(device_, source);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        source_ = source;
        // Once the compositor has taken it, the next selection event is ours.
        return connection_->roundtrip();
    });
}

bool DataControlPasteboard::wait_until_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(served_lock_);
    return read_done_.wait_for(lock, timeout, [this] { return reads_ > 0; });
}

}  // namespace tesk::platform::linux_desktop
