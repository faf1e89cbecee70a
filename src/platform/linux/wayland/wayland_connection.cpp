/*
 * Runs one Wayland connection on a thread that sleeps in poll() on two descriptors, the
 * compositor's socket and an eventfd. The constructor collects the globals before that thread
 * starts. Afterwards other threads queue work under a lock and write to the eventfd; each turn of
 * the loop handles protocol events first, then the queued work. The destructor sets a flag, wakes
 * the thread the same way and joins it before closing either descriptor.
 */
#include "platform/linux/wayland/wayland_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "core/logging.h"

namespace tesk::platform::linux_desktop {
namespace {

auto logger() { return logging::get("wayland"); }

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    static_cast<std::vector<WaylandGlobal>*>(data)->push_back({name, interface, version});
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registry_listener{on_global, on_global_remove};

}  // namespace

std::unique_ptr<WaylandConnection> WaylandConnection::connect() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        logger()->warn("No Wayland compositor answers on WAYLAND_DISPLAY: {}", std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<WaylandConnection>(new WaylandConnection(display));
}

// The listener is added before the roundtrip that delivers the globals, and the eventfd exists
// before run() polls it, so the thread starts last.
WaylandConnection::WaylandConnection(wl_display* display) : display_(display) {
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_listener, &globals_);
    wl_display_roundtrip(display_);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

WaylandConnection::~WaylandConnection() {
    {
        std::lock_guard lock(posted_lock_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(wake_fd_);
    wl_display_disconnect(display_);
}

std::optional<WaylandGlobal> WaylandConnection::global(const std::string& interface) const {
    for (const auto& offered : globals_) {
        if (offered.interface == interface) return offered;
    }
    return std::nullopt;
}

void* WaylandConnection::bind(const std::string& interface, const wl_interface* type, std::uint32_t version) {
    const auto offered = global(interface);
    if (!offered) return nullptr;
    // Binding above the announced version is a protocol error: with 1 offered and 3 asked for, the
    // caller gets 1.
    return wl_registry_bind(registry_, offered->name, type, std::min(offered->version, version));
}

wl_seat* WaylandConnection::seat() {
    if (!seat_) seat_ = static_cast<wl_seat*>(bind("wl_seat", &wl_seat_interface, 1));
    return seat_;
}

void WaylandConnection::post(std::function<void()> work) {
    {
        std::lock_guard lock(posted_lock_);
        posted_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

bool WaylandConnection::roundtrip() { return wl_display_roundtrip(display_) >= 0; }

// The counter is cleared before the queue is taken. A post in between leaves it set, at the cost
// of one empty batch; the other order could swallow the wake for work still queued.
void WaylandConnection::run_posted() {
    std::uint64_t count = 0;
    (void)!read(wake_fd_, &count, sizeof count);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(posted_lock_);
        batch.swap(posted_);
    }
    // Runs without the lock, so work may itself call post(); that lands in a later batch.
    for (auto& work : batch) {
        try {
            work();
        } catch (...) {
            logging::log_exception(*logger(), spdlog::level::warn, "A Wayland task failed");
        }
    }
}

void WaylandConnection::run() {
    bool broken = false;  // then only posted work runs, and fails on the dead display
    for (;;) {
        {
            std::lock_guard lock(posted_lock_);
            if (stopping_) return;
        }
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {wl_display_get_fd(display_), POLLIN, 0}};
        if (broken) {
            poll(fds, 1, -1);
        } else {
            while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
            wl_display_flush(display_);
            // A prepared read must end in a read or a cancel, even when a signal interrupts
            // poll().
            if (poll(fds, 2, -1) < 0) {
                wl_display_cancel_read(display_);
                continue;
            }
            // A hangup goes to the read as well, which then fails and sets broken; left in poll(),
            // the dead socket would wake the loop endlessly.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (wl_display_read_events(display_) < 0) {
                    logger()->error("The Wayland connection broke: {}", std::strerror(errno));
                    broken = true;
                }
            } else {
                wl_display_cancel_read(display_);
            }
            if (!broken) wl_display_dispatch_pending(display_);
        }
        // No read is prepared at this point, so posted work may call roundtrip(), which reads the
        // socket itself.
        if (fds[0].revents & POLLIN) run_posted();
    }
}

}  // namespace tesk::platform::linux_desktop
