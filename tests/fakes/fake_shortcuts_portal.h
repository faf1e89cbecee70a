#pragma once
// A stand-in for the desktop portal's GlobalShortcuts interface (version 1)
// on a private bus: it owns org.freedesktop.portal.Desktop, answers
// CreateSession and BindShortcuts through Request objects' Response signals
// as the real portal does, and sends the shortcut signals a test asks for.
// Served on the thread-default main context of the constructing thread:
// iterate that context for it to answer.

#include <gio/gio.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fakes/portal_stand_in.h"

namespace tesk::testing {

class FakeShortcutsPortal {
  public:
    // Throws std::runtime_error when it cannot own the portal's name.
    explicit FakeShortcutsPortal(const std::string& bus_address);
    FakeShortcutsPortal(const FakeShortcutsPortal&) = delete;
    FakeShortcutsPortal& operator=(const FakeShortcutsPortal&) = delete;

    // Triggers that another program holds: BindShortcuts leaves them unassigned.
    std::set<std::string> taken_triggers;
    // The response code of BindShortcuts (1: the user cancelled).
    std::uint32_t bind_response = 0;

    struct Bind {
        std::string session;
        std::string shortcut_id;
        std::string description;
        std::string preferred_trigger;
    };
    const std::vector<Bind>& binds() const { return binds_; }
    const std::vector<std::string>& sessions() const { return sessions_; }  // in creation order
    const std::set<std::string>& closed_sessions() const { return closed_; }

    // Signals to the client that created `session`.
    void activate(const std::string& session, const std::string& shortcut_id = "push-to-talk");
    void deactivate(const std::string& session, const std::string& shortcut_id = "push-to-talk");
    void change_trigger(const std::string& session, const std::string& trigger_description);
    void close_session(const std::string& session);  // as the desktop does: the Closed signal

  private:
    static const GDBusInterfaceVTable& vtable();
    static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer);
    void create_session(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation);
    void bind_shortcuts(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation);
    void emit(const std::string& session, const char* signal, GVariant* parameters);

    PortalStandIn portal_;
    std::vector<Bind> binds_;
    std::vector<std::string> sessions_;
    std::vector<std::string> session_owners_;  // the client of each session
    std::set<std::string> closed_;
};

}  // namespace tesk::testing
