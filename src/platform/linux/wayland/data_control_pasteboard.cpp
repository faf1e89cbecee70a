/*
 * Reads, replaces and serves the seat's clipboard over the wlr data-control protocol. Incoming
 * events fill offers_ and selection_, from which snapshot() asks the owner for its data through
 * pipes. In the other direction offer() stores the content in served_ and announces a source, and
 * on_send answers from served_ when an application pastes. The protocol objects belong to the
 * connection's thread, while served_ and the read counter are shared under served_lock_. To learn
 * whether a text was taken, call write_text, then begin_counting_reads, then wait_until_read,
 * because a new offer switches counting off.
 */
#include "platform/linux/wayland/data_control_pasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/logging.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace tesk::platform::linux_desktop {
namespace {

auto logger() { return logging::get("wayland"); }

// The text types offered for a text item, and read in this order of
// preference: the Wayland names first, then the X11 names that XWayland
// clients ask for.
constexpr std::array<const char*, 5> TEXT_TYPES{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                                "TEXT", "STRING"};

// Offered with a transient text: clipboard-history managers (Klipper and
// others) leave such a selection out of their history.
constexpr const char* PASSWORD_MANAGER_HINT = "x-kde-passwordManagerHint";

// A pipe may accept only part of the text, so the loop moves on by what was taken: of 100 bytes
// with 60 accepted, the next write starts at offset 60 and asks for 40. An empty text succeeds
// without a write.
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

// Reads what the owner writes until it closes, or nullopt past `deadline` or
// past `limit` bytes: a stuck or endless owner must not hang or flood the paste.
std::optional<std::string> read_until_closed(int fd, std::chrono::steady_clock::time_point deadline,
                                             std::size_t limit) {
    std::string bytes;
    std::array<char, 65536> buffer{};
    for (;;) {
        // Worked out afresh on each pass, so the deadline bounds the whole transfer and not each
        // chunk. The cast drops fractions, so less than one millisecond left counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // End of file means the write ends are closed and the data is complete. An owner that
        // writes nothing gives an empty string, not nullopt.
        if (n == 0) return bytes;
        // Exactly `limit` bytes still pass: with a limit of 100 and 90 held, a chunk of 10 is
        // kept, while one of 11 discards everything read so far.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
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
        // Creates the entry even if no type is ever announced, so the destructor, which walks
        // offers_, also finds and destroys such an offer.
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
        // Null tells offer() to fail and clear() to skip the protocol work from now on, and keeps
        // the destructor from destroying the device twice.
        self->device_ = nullptr;
    }
    static void primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        // Only the clipboard is ours to use; the primary selection's offer is dropped.
        auto* self = static_cast<DataControlPasteboard*>(data);
        // An offer that is also the current clipboard must stay, because selection_ still points
        // to it.
        if (offer && offer != self->selection_) {
            self->offers_.erase(offer);
            zwlr_data_control_offer_v1_destroy(offer);
        }
    }
    static void send(void* data, zwlr_data_control_source_v1* source, const char* mime_type, int fd) {
        try {
            static_cast<DataControlPasteboard*>(data)->on_send(source, mime_type, fd);
        } catch (...) {
            // on_send owns fd unless it throws, for instance when no thread can be started. It has
            // not closed fd at any point where it can throw, so this closes it exactly once and
            // the reader is not left waiting.
            close(fd);
        }
    }
    static void cancelled(void* data, zwlr_data_control_source_v1* source) {
        static_cast<DataControlPasteboard*>(data)->on_cancelled(source);
    }
};

namespace {
// The entries must follow the order of the protocol's events. libwayland keeps the pointer and not
// a copy, so both listener tables need static lifetime.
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
        // Attached before the round trip, so that the events describing the present clipboard find
        // a listener.
        zwlr_data_control_device_v1_add_listener(self->device_, &device_listener, self);
        return connection->roundtrip();  // the clipboard as it is now
    });
    // The destructor then releases whatever was already bound, which is why it tests each pointer.
    if (!ready) return nullptr;
    return pasteboard;
}

DataControlPasteboard::DataControlPasteboard(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

DataControlPasteboard::~DataControlPasteboard() {
    connection_->call([this] {
        // offers_ includes the offer selection_ points to, so that one needs no destroy of its
        // own. Running this on the connection's thread keeps it from overlapping with an event
        // handler that uses this object.
        for (const auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        connection_->roundtrip();
    });
}

void DataControlPasteboard::on_selection(zwlr_data_control_offer_v1* offer) {
    // `offer` is null when the clipboard is empty. The replaced offer is of no more use and is
    // released here; the comparison keeps a repeated event for the same offer from destroying the
    // one still in use.
    if (selection_ && selection_ != offer) {
        offers_.erase(selection_);
        zwlr_data_control_offer_v1_destroy(selection_);
    }
    selection_ = offer;
}

void DataControlPasteboard::on_send(zwlr_data_control_source_v1* source, const std::string& mime_type, int fd) {
    // served_ holds the content of the current source only, so a request to any other source gets
    // an immediate end of file.
    if (source != source_) {
        close(fd);
        return;
    }
    std::optional<std::string> bytes;
    const bool is_text = platform::is_text_type(mime_type);
    {
        std::lock_guard lock(served_lock_);
        // All the text names stand for the same text, so whichever one the reader picked gets the
        // same bytes.
        if (is_text) {
            bytes = served_.text();
        } else if (mime_type == PASSWORD_MANAGER_HINT && served_transience_ == Transience::transient) {
            bytes = "secret";
        } else {
            for (const auto& item : served_.items) {
                if (item.mime_type == mime_type) bytes = item.bytes;
            }
        }
        // Counted when the request arrives, before any byte is written: wait_until_read therefore
        // reports that the text was asked for, not that it was received in full. Requests for
        // images or the hint do not count.
        if (is_text && counting_reads_) ++reads_;
    }
    if (is_text) read_done_.notify_all();
    if (!bytes) {
        close(fd);
        return;
    }
    // Written beside the connection's thread: a reader that is slow to drain
    // a large image must not hold up the compositor's other events.
    std::thread([fd, bytes = std::move(*bytes)] {
        if (!write_all(fd, bytes)) logger()->warn("Could not hand the clipboard to the application that asked");
        // The close is what tells the reader that the data has ended. The thread holds only fd and
        // its own copy of the bytes, so it may outlive the pasteboard.
        close(fd);
    }).detach();
}

void DataControlPasteboard::on_cancelled(zwlr_data_control_source_v1* source) {
    // Another application took the clipboard, or we replaced our own offer.
    if (source == source_) source_ = nullptr;
    // Destroyed in both cases, but source_ is cleared only for the current source, so an event for
    // an older one leaves the newer offer in place.
    zwlr_data_control_source_v1_destroy(source);
}

// The caller must close each returned descriptor. With no selection the list is empty.
std::vector<std::pair<std::string, int>> DataControlPasteboard::receive_kept_types() {
    std::vector<std::pair<std::string, int>> pipes;
    if (!selection_) return pipes;
    const auto& offered = offers_[selection_];
    for (const auto& kept : choose_kept_types(offered)) {
        // `kept` names the item in the snapshot and `asked` is what the owner is asked for. The
        // search walks TEXT_TYPES, so our order decides and not the owner's: from {STRING,
        // text/plain} it asks for text/plain, and the result is still filed under TEXT_MIME_TYPE.
        std::string asked = kept;
        if (kept == TEXT_MIME_TYPE) {
            // The owner's own text type, by preference.
            const auto type = std::find_first_of(TEXT_TYPES.begin(), TEXT_TYPES.end(), offered.begin(), offered.end(),
                                                 [](const char* ours, const std::string& theirs) { return theirs == ours; });
            if (type == TEXT_TYPES.end()) continue;
            asked = *type;
        }
        int pipe_fds[2];
        // Running out of descriptors ends the loop but keeps the pipes opened so far, so the
        // snapshot is partial instead of lost.
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) break;
        zwlr_data_control_offer_v1_receive(selection_, asked.c_str(), pipe_fds[1]);
        // While our copy of the write end is open, read_until_closed cannot see end of file.
        // libwayland duplicated the descriptor when it queued the request, so it can be closed
        // before the flush.
        close(pipe_fds[1]);
        pipes.emplace_back(kept, pipe_fds[0]);
    }
    // Requests wait in libwayland's buffer until flushed, and the caller is about to block on the
    // pipes for the answers.
    wl_display_flush(connection_->display());
    return pipes;
}

ClipboardContent DataControlPasteboard::snapshot() {
    // Our own offer is answered from memory: reading it through the
    // compositor would count as a read.
    bool ours = false;
    const auto pipes = connection_->call([&] {
        // Decided in the same call that opens the pipes, so no selection event can come between
        // the test and the requests.
        ours = source_ != nullptr;
        return ours ? std::vector<std::pair<std::string, int>>{} : receive_kept_types();
    });
    if (ours) {
        std::lock_guard lock(served_lock_);
        return served_;
    }
    ClipboardContent content;
    // One deadline for all types together: an owner that stalls on the first leaves no time for
    // the rest, and the caller waits no longer than the one timeout.
    const auto deadline = std::chrono::steady_clock::now() + CLIPBOARD_SNAPSHOT_TIMEOUT;
    for (const auto& [type, fd] : pipes) {
        // The min keeps the unsigned subtraction from wrapping: with 100 bytes allowed and 120
        // held, room is 0 and not a huge number.
        const std::size_t room = MAX_KEPT_CLIPBOARD_BYTES - std::min(MAX_KEPT_CLIPBOARD_BYTES, content.size_bytes());
        auto bytes = read_until_closed(fd, deadline, room);
        close(fd);
        if (!bytes) {
            logger()->info("Left {} out of the clipboard kept for after the paste (too slow or too large)", type);
            continue;
        }
        add_within_limit(content, ClipboardItem{type, std::move(*bytes)});
    }
    return content;
}

bool DataControlPasteboard::offer(const ClipboardContent& content, Transience transience) {
    {
        // Filled in before the source is announced, since requests for it are answered from
        // served_.
        std::lock_guard lock(served_lock_);
        served_ = content;
        served_transience_ = transience;
        counting_reads_ = false;
        reads_ = 0;
    }
    if (!device_) return false;
    auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, this);
    for (const auto& item : content.items) {
        if (item.mime_type == TEXT_MIME_TYPE) {
            for (const char* type : TEXT_TYPES) zwlr_data_control_source_v1_offer(source, type);
        } else {
            zwlr_data_control_source_v1_offer(source, item.mime_type.c_str());
        }
    }
    if (transience == Transience::transient) zwlr_data_control_source_v1_offer(source, PASSWORD_MANAGER_HINT);
    zwlr_data_control_device_v1_set_selection(device_, source);
    // The new selection is set first, so destroying the old source does not leave the clipboard
    // empty in between.
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    // Must be set before the round trip, which can already dispatch requests for the new source;
    // on_send turns away any source other than source_.
    source_ = source;
    return connection_->roundtrip();
}

bool DataControlPasteboard::restore(const ClipboardContent& content) {
    // Nothing to put back means no selection at all, rather than a source that offers no types.
    if (content.empty()) {
        clear();
        return true;
    }
    return connection_->call([&] { return offer(content, Transience::kept); });
}

void DataControlPasteboard::clear() {
    {
        std::lock_guard lock(served_lock_);
        // Emptied first, so a request that arrives before the selection is dropped no longer finds
        // the old content.
        served_ = {};
    }
    connection_->call([this] {
        if (!device_) return;
        zwlr_data_control_device_v1_set_selection(device_, nullptr);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        source_ = nullptr;
        connection_->roundtrip();
    });
}

bool DataControlPasteboard::write_text(const std::string& text, Transience transience) {
    ClipboardContent content;
    content.items.push_back({std::string(TEXT_MIME_TYPE), text});
    return connection_->call([&] { return offer(content, transience); });
}

void DataControlPasteboard::begin_counting_reads() {
    std::lock_guard lock(served_lock_);
    // Requests answered between the offer and this call, such as a clipboard manager copying the
    // new selection, are left out. The reset matters when counting was already on.
    counting_reads_ = true;
    reads_ = 0;
}

bool DataControlPasteboard::wait_until_read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(served_lock_);
    // Returns true at once if a read was already counted, and false on timeout. The wait releases
    // served_lock_, which on_send needs to count.
    return read_done_.wait_for(lock, timeout, [this] { return reads_ > 0; });
}

}  // namespace tesk::platform::linux_desktop
