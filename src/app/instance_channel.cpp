/*
 * Carries one-line requests between two processes of the same user over a Unix stream socket. The
 * listener binds the socket and passes each accepted connection to `serve` on one background
 * thread, which checks the peer, reads a line and writes back the callback's reply. The sender
 * works out the socket path by itself, connects, writes and waits for that reply. Both ends share
 * `instance_socket_path`, the line helpers and the request texts, so a change to any of these has
 * to suit both.
 */
#include "app/instance_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/logging.h"
#include "core/threads.h"

namespace tesk::app {
namespace fs = std::filesystem;
namespace {

// A request is a word or a link; sign-in links carry two tokens, which stay
// well below this.
constexpr size_t MAX_LINE = 16384;
constexpr std::string_view OPEN_LINK = "open-link ";

auto logger() {
    static auto instance = logging::get("app");
    return instance;
}

// The listening socket's path while this process listens.
std::optional<fs::path> listening_path;

// A folder only we can enter: ours, and no access for group or others.
bool is_private_folder(const fs::path& dir) {
    // Mode 0700 passes; 0750 does not, since 0750 & 077 leaves 050.
    struct stat info {};
    return stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

std::optional<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is needed for the closing zero, so a path as long as `sun_path` is already refused.
    // Cutting it short would name another file.
    if (path.string().size() >= sizeof address.sun_path) return std::nullopt;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

void set_timeout(int fd, double timeout_s) {
    timeval timeout{};
    // Whole seconds first, then the rest in microseconds: 2.5 gives 2 and 500000. Both zero would
    // mean no time limit.
    timeout.tv_sec = static_cast<time_t>(timeout_s);
    timeout.tv_usec =
        static_cast<suseconds_t>((timeout_s - static_cast<double>(timeout.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// One line without its newline; nullopt on a time-out, an error or a line
// longer than MAX_LINE.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    // A line of exactly 16384 characters still passes if the newline comes next; one more
    // character ends the loop.
    while (line.size() <= MAX_LINE) {
        const ssize_t got = recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

bool write_line(int fd, const std::string& line) {
    const std::string data = line + "\n";
    // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a SIGPIPE, which by
    // default ends the process. A partial send counts as failure.
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

void serve(int fd, const std::function<std::string(const std::string&)>& on_request) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // Checked before anything is read. After a return without a reply the caller closes the
    // connection, which the other side sees as no answer.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
        logger()->warn("Refused an instance request from another user");
        return;
    }
    // Connections are served one after another, so a silent client would otherwise hold up the
    // later ones.
    set_timeout(fd, 2.0);
    const auto request = read_line(fd);
    if (!request) return;
    write_line(fd, on_request(*request));
}

bool has_control_characters(std::string_view text) {
    for (const char c : text) {
        // Without the cast, bytes of non-ASCII UTF-8 letters would be negative where char is
        // signed and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::string show_request() { return "show"; }

std::string open_link_request(const std::string& link) { return std::string(OPEN_LINK) + link; }

std::string hotkey_request(hotkey::HotkeyCommand command) {
    switch (command) {
    case hotkey::HotkeyCommand::press:
        return "hotkey press";
    case hotkey::HotkeyCommand::release:
        return "hotkey release";
    case hotkey::HotkeyCommand::toggle:
        return "hotkey toggle";
    }
    return "";
}

std::optional<InstanceRequest> parse_instance_request(const std::string& line) {
    if (line == show_request()) return InstanceRequest{};
    for (const auto command :
         {hotkey::HotkeyCommand::press, hotkey::HotkeyCommand::release, hotkey::HotkeyCommand::toggle}) {
        if (line == hotkey_request(command)) return InstanceRequest{InstanceRequest::Kind::hotkey, "", command};
    }
    if (!line.starts_with(OPEN_LINK)) return std::nullopt;
    std::string link = line.substr(OPEN_LINK.size());
    if (!link.starts_with("tesk://") || has_control_characters(link)) return std::nullopt;
    return InstanceRequest{InstanceRequest::Kind::open_link, std::move(link)};
}

std::optional<fs::path> instance_socket_path() {
    if (auto runtime = config::process_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        // A runtime folder that others may enter is passed over for the folder below.
        if (is_private_folder(*runtime)) return fs::path(*runtime) / "tesk.sock";
    }
    const fs::path own = config::paths().LOG_DIR.parent_path() / "run";
    std::error_code ec;
    fs::create_directories(own, ec);
    // create_directories follows the umask and leaves an existing folder's mode alone, so the mode
    // is set here. A failure of either call shows up in the check that follows.
    chmod(own.c_str(), 0700);
    if (!is_private_folder(own)) return std::nullopt;
    return own / "instance.sock";
}

bool listen_for_instances(std::function<std::string(const std::string& request)> on_request) {
    const auto path = instance_socket_path();
    const auto address = path ? address_of(*path) : std::nullopt;
    if (!address) {
        logger()->warn(
            "No private folder for the instance socket; a second launch cannot reach this one");
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    unlink(path->c_str());  // left by an instance that crashed; we hold the lock
    // The folder already keeps others out; the mode is a second fence.
    const mode_t previous_mask = umask(077);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    // The mask belongs to the whole process, so it is put back as soon as bind has made the file.
    umask(previous_mask);
    if (!bound || listen(fd, 4) != 0) {
        logger()->warn("Cannot listen on {}: {}", path->string(), std::strerror(errno));
        close(fd);
        return false;
    }
    // Set only once listening works, so a failed start leaves nothing for
    // `stop_listening_for_instances` to remove.
    listening_path = *path;
    // Lives as long as the process; requests are rare and answered at once.
    _safe_thread("instance_channel", [fd, on_request = std::move(on_request)] {
        for (;;) {
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // An exception from the callback must not end the loop or skip the close below.
            try {
                serve(client, on_request);
            } catch (...) {
                logging::log_exception(*logger(), spdlog::level::err, "Instance request failed");
            }
            close(client);
        }
    });
    return true;
}

void stop_listening_for_instances() {
    if (!listening_path) return;
    // Only the file goes; the listening socket stays open and its thread is not stopped here. A
    // second call finds no path and returns.
    unlink(listening_path->c_str());
    listening_path.reset();
}

std::optional<std::string> send_to_running_instance(const std::string& request, double timeout_s) {
    const auto path = instance_socket_path();
    const auto address = path ? address_of(*path) : std::nullopt;
    if (!address) return std::nullopt;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    set_timeout(fd, timeout_s);
    std::optional<std::string> reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        write_line(fd, request)) {
        reply = read_line(fd);
    }
    close(fd);
    return reply;
}

}  // namespace tesk::app
