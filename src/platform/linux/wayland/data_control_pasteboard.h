#pragma once
// The clipboard through the compositor's data-control protocol (wlroots,
// KWin): reads and sets the seat's selection whichever window has the focus,
// which the toolkit's Wayland or XWayland clipboard cannot. Any thread; the
// protocol work runs on the connection's thread, and waiting for another
// application's data happens on the caller's.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pasteboard.h"

struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace tesk::platform::linux_desktop {

class WaylandConnection;

class DataControlPasteboard final : public Pasteboard {
  public:
    // Null when the compositor offers no data-control or no seat.
    static std::unique_ptr<DataControlPasteboard> create(std::shared_ptr<WaylandConnection> connection);
    ~DataControlPasteboard() override;

    ClipboardContent snapshot() override;
    bool restore(const ClipboardContent& content) override;
    void clear() override;
    bool write_text(const std::string& text, Transience transience = Transience::kept) override;
    void begin_counting_reads() override;
    bool wait_until_read(std::chrono::milliseconds timeout) override;
    // The protocol has no clipboard manager hand-over: what Tesk serves goes
    // with it (a manager that copies each new selection keeps its own copy).
    bool hand_over_at_exit() override { return false; }

  private:
    explicit DataControlPasteboard(std::shared_ptr<WaylandConnection> connection);
    struct Offer;
    friend struct DataControlListeners;

    // Connection thread.
    void on_selection(zwlr_data_control_offer_v1* offer);
    void on_send(zwlr_data_control_source_v1* source, const std::string& mime_type, int fd);
    void on_cancelled(zwlr_data_control_source_v1* source);
    // Offers `content` as the clipboard's; connection thread.
    bool offer(const ClipboardContent& content, Transience transience);
    // Asks the owner for each kept type; the read ends of the pipes it writes to.
    std::vector<std::pair<std::string, int>> receive_kept_types();

    const std::shared_ptr<WaylandConnection> connection_;
    // Connection thread.
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;  // mime types announced
    zwlr_data_control_offer_v1* selection_ = nullptr;                          // the clipboard now
    zwlr_data_control_source_v1* source_ = nullptr;                            // what we offer, if ours

    std::mutex served_lock_;  // guards the four below; the connection thread serves from them
    std::condition_variable read_done_;
    ClipboardContent served_;
    Transience served_transience_ = Transience::kept;
    bool counting_reads_ = false;
    std::uint64_t reads_ = 0;  // reads of the served text since counting began
};

}  // namespace tesk::platform::linux_desktop
