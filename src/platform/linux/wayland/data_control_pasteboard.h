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

    std::optional<std::string> read_text() override;
    void clear() override;
    bool write_text(const std::string& text) override;
    bool wait_until_read(std::chrono::milliseconds timeout) override;

  private:
    explicit DataControlPasteboard(std::shared_ptr<WaylandConnection> connection);
    struct Offer;
    friend struct DataControlListeners;

    // Connection thread.
    void on_selection(zwlr_data_control_offer_v1* offer);
    void on_send(zwlr_data_control_source_v1* source, const std::string& mime_type, int fd);
    void on_cancelled(zwlr_data_control_source_v1* source);
    std::optional<int> receive_text();  // the read end of a pipe the owner writes to

    const std::shared_ptr<WaylandConnection> connection_;
    // Connection thread.
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;  // mime types announced
    zwlr_data_control_offer_v1* selection_ = nullptr;                          // the clipboard now
    zwlr_data_control_source_v1* source_ = nullptr;                            // what we offer, if ours

    std::mutex served_lock_;  // guards the three below; the connection thread serves from them
    std::condition_variable read_done_;
    std::string served_text_;
    std::uint64_t reads_ = 0;  // sends of served_text_ since it was set
};

}  // namespace tesk::platform::linux_desktop
