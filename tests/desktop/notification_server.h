#pragma once
// A desktop notification server on the test session's bus: it owns
// org.freedesktop.Notifications, as a desktop's notification daemon does,
// and keeps what it is asked to show.

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesk::testing {

struct ShownNotification {
    std::string app_name;
    std::string summary;
    std::string body;
};

class NotificationServer {
  public:
    NotificationServer();
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // False when the name could not be owned on the bus.
    bool serving() const;
    std::vector<ShownNotification> shown() const;

  private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    void serve();

    mutable std::mutex mutex_;
    std::vector<ShownNotification> shown_;
    bool serving_ = false;
    bool ready_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace tesk::testing
