// The GLib main loop and the X11 workspace as components, on a private X
// server with openbox, against X clients of the test's own making.
// gtest first: Xlib defines macros (Bool, None) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/json_file.h"
#include "platform/headless/headless_workspace.h"
#include "platform/linux/atspi/accessible_workspace.h"
#include "platform/linux/gtk/gtk_main_loop.h"
#include "platform/linux/gtk/gtk_pasteboard.h"
#include "platform/linux/linux_permissions.h"
#include "platform/linux/x11/x11_keyboard.h"
#include "platform/linux/x11/x11_workspace.h"
#include "../audio/audio_test_support.h"
#include "../audio/virtual_microphone.h"
#include "core/json_file.h"
#include "support/temp_home.h"
#include "accessible_focus.h"
#include "clipboard_manager_process.h"
#include "tesk_process.h"
#include "x_session.h"

namespace tesk::platform::linux_desktop {
namespace {

// Runs the loop until `done` holds or `timeout_s` passes; whether it held.
bool run_until(GtkMainLoop& loop, const std::function<bool()>& done, double timeout_s) {
    bool held = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    const auto poll = loop.add_timer(0.02, true, [&] {
        if (done() || std::chrono::steady_clock::now() > deadline) {
            held = done();
            loop.quit();
        }
    });
    loop.run();
    loop.cancel_timer(poll);
    return held;
}

TEST(GtkMainLoopTest, PostsKeepTheirOrderPerThreadAndAThrowingTaskGoesNoFurther) {
    GtkMainLoop loop;
    constexpr int THREADS = 4, POSTS = 500;
    std::map<int, std::vector<int>> seen;  // UI thread only
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < POSTS; ++i) {
                loop.post([&, t, i] {
                    EXPECT_TRUE(loop.is_ui_thread());
                    seen[t].push_back(i);
                    ++ran;
                    if (i == 7) throw std::runtime_error("a failing task");
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(run_until(
        loop, [&] { return ran == THREADS * POSTS; }, 20));
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(POSTS));
        EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end())) << "thread " << t;
    }
}

// A task that runs a nested loop, as a modal dialog or a clipboard wait does:
// the tasks posted before it still run before those posted meanwhile.
TEST(GtkMainLoopTest, PostsKeepTheirOrderAcrossANestedLoop) {
    GtkMainLoop loop;
    std::vector<std::string> ran;
    loop.post([&] {
        ran.push_back("dialog opens");
        GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
        loop.post([&, nested] {
            ran.push_back("posted while the dialog is open");
            g_main_loop_quit(nested);
        });
        g_main_loop_run(nested);
        g_main_loop_unref(nested);
        ran.push_back("dialog closed");
    });
    loop.post([&] { ran.push_back("second"); });
    loop.post([&] { ran.push_back("third"); });
    ASSERT_TRUE(run_until(loop, [&] { return ran.size() == 5; }, 10));
    EXPECT_EQ(ran, (std::vector<std::string>{"dialog opens", "second", "third", "posted while the dialog is open",
                                             "dialog closed"}));
    // The queue still drains afterwards.
    bool later = false;
    loop.post([&] { later = true; });
    EXPECT_TRUE(run_until(loop, [&] { return later; }, 10));
}

TEST(GtkMainLoopTest, TimersRepeatUntilCancelledAndWorkReachesTheUiThread) {
    GtkMainLoop loop;
    int repeats = 0, once = 0;
    GtkMainLoop::TimerId repeating = 0;
    repeating = loop.add_timer(0.005, true, [&] {
        if (++repeats == 3) loop.cancel_timer(repeating);  // from inside its own callback
    });
    loop.add_timer(0.001, false, [&] {
        ++once;
        throw std::runtime_error("a failing timer");
    });
    const auto cancelled =
        loop.add_timer(0.001, false, [&] { ADD_FAILURE() << "a cancelled timer fired"; });
    loop.cancel_timer(cancelled);
    // A background thread asks the UI thread for a value and gets it.
    std::atomic<int> answer{0};
    std::thread asker(
        [&] { answer = loop.call_on_ui_thread([&] { return loop.is_ui_thread() ? 42 : -1; }); });
    EXPECT_TRUE(run_until(
        loop, [&] { return repeats >= 3 && once == 1 && answer == 42; }, 10));
    asker.join();
    run_until(
        loop, [] { return false; }, 0.1);
    EXPECT_EQ(repeats, 3);
    EXPECT_EQ(once, 1);
}

// The quit must wake the sleeping loop at once: a loop that noticed it only
// at its next event would end here by the watchdog, ten seconds later.
TEST(GtkMainLoopTest, QuitFromAnotherThreadEndsRun) {
    GtkMainLoop loop;
    bool watchdog_fired = false;
    loop.add_timer(10, false, [&] {
        watchdog_fired = true;
        loop.quit();
    });
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.quit();
    });
    const auto begin = std::chrono::steady_clock::now();
    loop.run();
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    quitter.join();
    EXPECT_FALSE(watchdog_fired);
    EXPECT_LT(took_s, 2.0);
}

// A plain X client window with the given class and UTF-8 title.
struct ProbeWindow {
    Display* display;
    Window window;

    ProbeWindow(Display* d, const char* wm_class, const std::string& title) : display(d) {
        window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0xffffff);
        XClassHint hint{const_cast<char*>("probe"), const_cast<char*>(wm_class)};
        XSetClassHint(d, window, &hint);
        XChangeProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False),
                        XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        const long pid = getpid();
        XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(d, window);
        XSync(d, False);
    }
    std::string id() const { return std::to_string(window); }
};

TEST(X11WorkspaceTest, ReportsTheWindowInFrontAndBringsItBack) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The user's applications folder names one of the two probes.
    tesk::testing::use_fresh_home();
    const std::filesystem::path applications = config::paths().DATA_HOME / "applications";
    std::filesystem::create_directories(applications);
    std::ofstream(applications / "org.example.Notes.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe Notes\nStartupWMClass=TeskProbe\n";
    auto loop = std::make_shared<GtkMainLoop>();
    X11Workspace workspace(loop, nullptr);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ProbeWindow editor(display, "TeskProbe", "Notes \u2014 caf\u00e9");
    ProbeWindow other(display, "OtherProbe", "Other");

    std::vector<RunningApplication> activations;
    workspace.add_activation_observer(
        [&](const RunningApplication& app) { activations.push_back(app); });
    testing::x_tool({"xdotool", "windowactivate", "--sync", editor.id()});
    ASSERT_TRUE(run_until(
        *loop, [&] { return !activations.empty() && activations.back().bundle_id == "TeskProbe"; },
        10));

    // Asked from a background thread, as the dictation pipeline asks.
    std::optional<RunningApplication> front;
    std::string title;
    std::atomic<bool> asked{false};
    std::thread pipeline([&] {
        front = workspace.frontmost_application();
        if (front) title = workspace.focused_window_title(*front);
        asked = true;
    });
    ASSERT_TRUE(run_until(
        *loop, [&] { return asked.load(); }, 10));
    pipeline.join();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bundle_id, "TeskProbe");
    EXPECT_EQ(front->name, "Probe Notes");
    EXPECT_EQ(front->pid, getpid());
    EXPECT_EQ(front->window_id, editor.window);
    EXPECT_EQ(title, "Notes \u2014 caf\u00e9");

    testing::x_tool({"xdotool", "windowactivate", "--sync", other.id()});
    ASSERT_TRUE(run_until(
        *loop, [&] { return activations.back().bundle_id == "OtherProbe"; }, 10));
    EXPECT_EQ(activations.back().name, "Other Probe") << "no desktop entry: the class made readable";
    EXPECT_TRUE(workspace.activate(*front));
    EXPECT_TRUE(testing::wait_for_x_output({"xdotool", "getactivewindow"}, editor.id(), 10));

    // A window that has gone cannot be brought back.
    XDestroyWindow(display, editor.window);
    XSync(display, False);
    EXPECT_FALSE(workspace.activate(*front));
    XCloseDisplay(display);
}

// The wait after bringing the target back, asked from a background thread as
// the dictation pipeline asks. The bounds are long where the wait must end
// on the window manager's report, short where it must run out.
TEST(X11WorkspaceTest, WaitsForTheWindowManagerToReportTheTargetActiveAtMostTheBound) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    X11Workspace workspace(loop, nullptr);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ProbeWindow editor(display, "TeskProbe", "Notes");
    ProbeWindow other(display, "OtherProbe", "Other");
    const RunningApplication target{"TeskProbe", "TeskProbe", getpid(), editor.window};

    // Runs the wait on its own thread while the loop delivers the reports;
    // the seconds it took, or nothing when it did not end within 10 s.
    auto timed_wait = [&](double bound_s, bool activate_first) -> std::optional<double> {
        std::atomic<bool> done{false};
        bool watched = false;
        double took_s = 0;
        std::thread pipeline([&] {
            if (activate_first) workspace.activate(target);
            const auto begin = std::chrono::steady_clock::now();
            watched = workspace.wait_until_active(target, bound_s);
            took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            done = true;
        });
        const bool ended = run_until(*loop, [&] { return done.load(); }, 10);
        pipeline.join();
        EXPECT_TRUE(watched);
        return ended ? std::optional(took_s) : std::nullopt;
    };

    auto bring_to_front = [](const ProbeWindow& window) {
        testing::x_tool({"xdotool", "windowactivate", "--sync", window.id()});
        return testing::wait_for_x_output({"xdotool", "getactivewindow"}, window.id(), 10);
    };
    ASSERT_TRUE(bring_to_front(editor));
    const auto in_front = timed_wait(60, false);
    ASSERT_TRUE(in_front);
    EXPECT_LT(*in_front, 0.5) << "the target in front already: nothing to wait for";

    ASSERT_TRUE(bring_to_front(other));
    EXPECT_TRUE(timed_wait(60, true)) << "the window manager's report ends the wait";
    EXPECT_EQ(testing::x_tool({"xdotool", "getactivewindow"}), editor.id() + "\n");

    ASSERT_TRUE(bring_to_front(other));
    const auto unanswered = timed_wait(0.3, false);
    ASSERT_TRUE(unanswered);
    EXPECT_GE(*unanswered, 0.3) << "no report: the whole bound";

    // Without a window to watch the caller must wait out the bound itself.
    EXPECT_FALSE(workspace.wait_until_active(RunningApplication{"TeskProbe", "TeskProbe", 0, 0}, 60));
    XCloseDisplay(display);
}

// Sets environment variables for one scope and puts back what was there.
class ScopedEnvironment {
  public:
    void set(const char* name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value.empty()) unsetenv(name); else setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// GNOME on Wayland tells no client which window has the focus: the windows
// that report to the accessibility bus say themselves which one is active.
// The XWayland half sees nothing in front here, as when a native window has
// the focus; the bus half is the real one, with real GTK windows.
TEST(AccessibleWorkspaceTest, TheWindowActiveOnTheAccessibilityBusIsInFrontUntilAnotherIs) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    auto workspace = AccessibleWorkspace::create(loop, std::make_shared<HeadlessWorkspace>(),
                                                 [](const std::string& id) { return "Name of " + id; });
    ASSERT_TRUE(workspace) << "the session's accessibility bus runs";
    const std::string program =
        (std::filesystem::path(std::getenv("TESK_BUILD_DIR")) / "tests/desktop/desktop_text_window").string();
    const auto open_window = [&](const std::string& title) {
        return testing::spawn_program(
            {"env", "-u", "NO_AT_BRIDGE", program, title, (session.dir() / (title + ".txt")).string()}, "/dev/null",
            session.dir() / (title + ".log"));
    };
    const pid_t notes = open_window("Notes target");
    const pid_t other = open_window("Other target");
    const std::string notes_window = testing::wait_for_window("Notes target", notes);
    const std::string other_window = testing::wait_for_window("Other target", other);
    ASSERT_FALSE(notes_window.empty());
    ASSERT_FALSE(other_window.empty());

    std::optional<RunningApplication> front;
    const auto in_front = [&](pid_t pid) {
        return run_until(*loop, [&] {
            front = workspace->frontmost_application();
            return front && front->pid == pid;
        }, 10);
    };
    testing::x_tool({"xdotool", "windowactivate", "--sync", notes_window});
    ASSERT_TRUE(in_front(notes));
    const RunningApplication notes_app = *front;
    // Started by the test, in no launcher's unit: the name it gives itself.
    EXPECT_EQ(notes_app.bundle_id, "desktop_text_window");
    EXPECT_EQ(notes_app.name, "Name of desktop_text_window");
    EXPECT_EQ(workspace->focused_window_title(notes_app), "Notes target");
    EXPECT_TRUE(workspace->activate(notes_app)) << "still in front: nothing to bring back";
    EXPECT_TRUE(workspace->wait_until_active(notes_app, 1));
    EXPECT_EQ(workspace->frontmost_application()->window_id, notes_app.window_id) << "the same window, the same id";

    testing::x_tool({"xdotool", "windowactivate", "--sync", other_window});
    ASSERT_TRUE(in_front(other));
    EXPECT_NE(front->window_id, notes_app.window_id);
    EXPECT_EQ(workspace->focused_window_title(*front), "Other target");
    // No compositor lets Tesk raise a native window again: the paste must
    // not go to the window that took the focus instead.
    EXPECT_FALSE(workspace->activate(notes_app));
    EXPECT_FALSE(workspace->wait_until_active(notes_app, 1));

    testing::end_process(other);
    EXPECT_TRUE(run_until(*loop, [&] { return !workspace->activate(*front); }, 10));
    testing::end_process(notes);
}

// The session decides input control; the desktop and what is installed
// decide which sound settings "Open System Settings" shows, and whether
// that button is offered at all.
TEST(LinuxPermissionsTest, SessionAndDesktopDecideTheAdviceAndTheSettings) {
    namespace fs = std::filesystem;
    const fs::path bin = tesk::testing::make_temp_dir("tesk-permissions");
    const fs::path started = bin / "started.txt";
    for (const char* program : {"gnome-control-center", "systemsettings", "pavucontrol"}) {
        std::ofstream(bin / program) << "#!/bin/sh\necho \"$0 $*\" >> '" << started.string() << "'\n";
        fs::permissions(bin / program, fs::perms::owner_all);
    }
    struct Case {
        const char* name;
        std::string session_type, wayland_display, desktop, path;
        bool input_control;
        std::string advice_mentions;
        std::string sound_settings;  // "" when none is offered
    };
    const Case cases[] = {
        {"GNOME on Xorg", "x11", "", "ubuntu:GNOME", bin.string(), true, "X server", "gnome-control-center sound"},
        {"Plasma X11", "x11", "", "KDE", bin.string(), true, "X server", "systemsettings kcm_pulseaudio"},
        {"Xfce with pavucontrol", "x11", "", "XFCE", bin.string(), true, "X server", "pavucontrol --tab=4"},
        {"GNOME without its settings app", "x11", "", "GNOME", "/nonexistent", true, "X server", ""},
        {"Wayland session without a way to paste", "wayland", "", "GNOME", bin.string(), false, "Wayland",
         "gnome-control-center sound"},
        {"XWayland display", "", "wayland-0", "KDE", bin.string(), false, "Wayland", "systemsettings kcm_pulseaudio"},
        {"Sway with a virtual keyboard", "wayland", "wayland-1", "sway", bin.string(), true, "Wayland",
         "pavucontrol --tab=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        environment.set("XDG_SESSION_TYPE", c.session_type);
        environment.set("WAYLAND_DISPLAY", c.wayland_display);
        environment.set("XDG_CURRENT_DESKTOP", c.desktop);
        environment.set("DISPLAY", ":0");
        environment.set("PATH", c.path + ":/usr/bin:/bin");
        // Keep the machine's own programs out of the lookup where the case
        // says none is installed.
        if (c.path == "/nonexistent") environment.set("PATH", c.path);
        tesk::platform::DesktopSession session;
        session.wayland = c.session_type == "wayland" || !c.wayland_display.empty();
        session.paste_way = !c.input_control ? "none" : session.wayland ? "virtual-keyboard" : "xtest";
        LinuxPermissions permissions(session);
        // Without a portal to ask, the answer comes before the call returns.
        std::optional<bool> trusted;
        permissions.accessibility_trusted(false, [&trusted](bool answer) { trusted = answer; });
        EXPECT_EQ(trusted, c.input_control);
        const auto input = permissions.advice(Permission::input_control);
        EXPECT_NE(input.what_to_do.find(c.advice_mentions), std::string::npos) << input.what_to_do;
        EXPECT_FALSE(input.has_settings) << "Linux has no settings that grant input control";
        EXPECT_FALSE(permissions.open_settings(Permission::input_control));

        fs::remove(started);
        const auto microphone = permissions.advice(Permission::microphone);
        EXPECT_EQ(microphone.has_settings, !c.sound_settings.empty());
        EXPECT_EQ(permissions.open_settings(Permission::microphone), !c.sound_settings.empty());
        if (c.sound_settings.empty()) continue;
        for (int i = 0; i < 100 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string line = read_file(started).value_or("");
        EXPECT_NE(line.find(c.sound_settings), std::string::npos) << line;
    }
}

// The microphone is authorised when the sound server has an input that opens.
TEST(LinuxPermissionsTest, MicrophoneIsAuthorisedWhenAnInputOpens) {
    LinuxPermissions permissions(tesk::platform::DesktopSession{});
    {
        ScopedEnvironment environment;
        environment.set("PULSE_SERVER", "unix:/nonexistent/pulse.sock");
        EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::denied);
    }
    tesk::testing::VirtualMicrophone microphone;
    EXPECT_EQ(permissions.microphone_authorization(), MicrophoneAuthorization::authorized);
}

// The clipboard as the paster uses it, from a background thread, with xclip
// as the other application.
TEST(GtkPasteboardTest, ServesItsTextWhenAskedAndEmptiesTheClipboardForEveryone) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    GtkPasteboard clipboard(loop, GDK_SELECTION_CLIPBOARD);
    ASSERT_TRUE(testing::copy_with_xclip(session.dir(), "UTF8_STRING", "copied elsewhere"));

    std::optional<std::string> before, after_clear;
    bool written = false, read_seen = false, early_read = true;
    std::string other_read, other_after_clear = "unset";
    std::atomic<bool> done{false};
    std::thread pipeline([&] {
        before = clipboard.snapshot().text();
        written = clipboard.write_text("caf\u00e9 \u2014 \u20ac \U0001F389");
        clipboard.begin_counting_reads();
        early_read = clipboard.wait_until_read(std::chrono::milliseconds(100));
        auto reader = std::async(std::launch::async, [] {
            return testing::x_tool({"xclip", "-o", "-selection", "clipboard"});
        });
        read_seen = clipboard.wait_until_read(std::chrono::seconds(5));
        other_read = reader.get();
        clipboard.clear();
        after_clear = clipboard.snapshot().text();
        other_after_clear = testing::x_tool({"xclip", "-o", "-selection", "clipboard"});
        done = true;
    });
    EXPECT_TRUE(run_until(*loop, [&] { return done.load(); }, 20));
    pipeline.join();

    EXPECT_EQ(before, "copied elsewhere");
    EXPECT_TRUE(written);
    EXPECT_FALSE(early_read) << "nobody had asked yet";
    EXPECT_TRUE(read_seen);
    EXPECT_EQ(other_read, "caf\u00e9 \u2014 \u20ac \U0001F389");
    EXPECT_EQ(after_clear, std::nullopt);
    EXPECT_EQ(other_after_clear, "") << "an emptied clipboard offers no text";
}

std::string read_elsewhere(const std::string& type) {
    return testing::x_tool({"xclip", "-o", "-selection", "clipboard", "-t", type});
}

// Runs `pipeline` on a thread of its own, as the paster runs, while the loop
// serves the clipboard.
void run_beside_loop(GtkMainLoop& loop, const std::function<void()>& pipeline) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        pipeline();
        done = true;
    });
    EXPECT_TRUE(run_until(loop, [&] { return done.load(); }, 30));
    thread.join();
}

// A paste takes the clipboard for a moment; what the user had copied comes
// back byte for byte, whatever its kind.
TEST(GtkPasteboardTest, WhatAnotherApplicationCopiedComesBackAfterTheTranscript) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    GtkPasteboard clipboard(loop, GDK_SELECTION_CLIPBOARD);
    struct Case {
        const char* type;
        std::string bytes;
    };
    const Case cases[] = {
        // A PNG's signature and header: binary, with NUL and CR LF bytes.
        {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33)},
        {"text/uri-list", "file:///home/me/Report%202024.pdf\r\nfile:///home/me/notes.txt\r\n"},
        {"UTF8_STRING", "caf\u00e9 \u2014 kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_TRUE(testing::copy_with_xclip(session.dir(), c.type, c.bytes));
        bool restored = false;
        std::string during, after, targets;
        run_beside_loop(*loop, [&] {
            const ClipboardContent kept = clipboard.snapshot();
            clipboard.write_text("dictated", Transience::transient);
            during = read_elsewhere("UTF8_STRING");
            restored = clipboard.restore(kept);
            // Tesk serves the restored clipboard now, from the loop.
            after = read_elsewhere(c.type);
            targets = read_elsewhere("TARGETS");
        });
        EXPECT_EQ(during, "dictated");
        EXPECT_TRUE(restored);
        EXPECT_EQ(after, c.bytes);
        EXPECT_NE(targets.find(c.type), std::string::npos) << targets;
        EXPECT_EQ(targets.find(PASSWORD_MANAGER_HINT), std::string::npos) << targets;
    }
}

// The transcript asks history managers not to keep it, and a reader before
// begin_counting_reads (a history manager) is not taken for the paste.
TEST(GtkPasteboardTest, TranscriptCarriesThePasswordManagerHintAndOnlyLaterReadsCount) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    GtkPasteboard clipboard(loop, GDK_SELECTION_CLIPBOARD);
    std::string hint, manager_text, kept_targets;
    bool counted_manager_read = true, counted_paste = false;
    run_beside_loop(*loop, [&] {
        clipboard.write_text("dictated", Transience::transient);
        hint = read_elsewhere(PASSWORD_MANAGER_HINT);
        manager_text = read_elsewhere("UTF8_STRING");
        clipboard.begin_counting_reads();
        counted_manager_read = clipboard.wait_until_read(std::chrono::milliseconds(100));
        auto paste = std::async(std::launch::async, [] { return read_elsewhere("UTF8_STRING"); });
        counted_paste = clipboard.wait_until_read(std::chrono::seconds(5));
        paste.get();
        clipboard.write_text("copied on purpose", Transience::kept);
        kept_targets = read_elsewhere("TARGETS");
    });
    EXPECT_EQ(hint, "secret");
    EXPECT_EQ(manager_text, "dictated");
    EXPECT_FALSE(counted_manager_read) << "the read came before the chord";
    EXPECT_TRUE(counted_paste);
    EXPECT_EQ(kept_targets.find(PASSWORD_MANAGER_HINT), std::string::npos) << kept_targets;
}

// At quit the clipboard manager takes over what Tesk serves, except a
// transcript on its way into a paste.
TEST(GtkPasteboardTest, HandsWhatItServesToTheClipboardManager) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    GtkPasteboard clipboard(loop, GDK_SELECTION_CLIPBOARD);

    clipboard.write_text("no manager yet");
    EXPECT_FALSE(clipboard.hand_over_at_exit()) << "nobody to hand it to";

    testing::ClipboardManagerProcess manager(session.dir());
    ASSERT_TRUE(manager.ready()) << manager.report();
    clipboard.write_text("dictated", Transience::transient);
    EXPECT_FALSE(clipboard.hand_over_at_exit());
    EXPECT_EQ(manager.report().find("saved"), std::string::npos) << manager.report();

    const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    ASSERT_TRUE(clipboard.restore({{{std::string(TEXT_MIME_TYPE), "caf\u00e9 kept"}, {"image/png", image}}}));
    EXPECT_TRUE(clipboard.hand_over_at_exit()) << manager.report();
    EXPECT_TRUE(manager.wait_for_line("stored", 5)) << manager.report();
    EXPECT_EQ(read_elsewhere("UTF8_STRING"), "caf\u00e9 kept");
    EXPECT_EQ(read_elsewhere("image/png"), image);
    EXPECT_FALSE(clipboard.hand_over_at_exit()) << "the manager owns it now";
}

// Characters without a key arrive through a lent key code, which is given
// back afterwards; the key watch sees our presses with their marker and the
// user's without.
TEST(X11KeyboardTest, TypesAnyCharacterAndTheWatchKnowsOurKeysFromTheUsers) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    X11Keyboard keyboard(loop);
    const auto text_file = session.dir() / "typed.txt";
    const pid_t view = testing::spawn_program(
        {(std::filesystem::path(std::getenv("TESK_BUILD_DIR")) / "tests/desktop/desktop_text_window").string(),
         "Typing target", text_file.string()},
        "/dev/null", session.dir() / "view.log");
    const std::string window = testing::wait_for_window("Typing target", view);
    ASSERT_FALSE(window.empty());
    testing::x_tool({"xdotool", "windowactivate", "--sync", window});
    const std::string keymap_before = testing::x_tool({"xmodmap", "-pke"});

    constexpr std::int64_t MARKER = 0x54534B31;
    std::vector<KeyEvent> seen;
    ASSERT_TRUE(keyboard.start_key_tap([&](const KeyEvent& event) { seen.push_back(event); }));
    keyboard.set_key_tap_enabled(true);

    const std::vector<std::string> characters = {"\u00e9", "\u2014", "\u20ac", "\U0001F389", "a"};
    std::atomic<bool> typed{false};
    bool all_posted = true;
    std::thread typist([&] {
        for (const auto& character : characters) {
            all_posted &= keyboard.post_unicode_keystroke(character, MARKER);
        }
        all_posted &= keyboard.post_keystroke(51, 0, MARKER);  // Backspace takes the "a" back
        typed = true;
    });
    const std::string wanted = "\u00e9\u2014\u20ac\U0001F389";
    EXPECT_TRUE(run_until(*loop, [&] { return typed && read_file(text_file) == wanted; }, 10))
        << read_file(text_file).value_or("");
    typist.join();
    EXPECT_TRUE(all_posted);

    testing::x_tool({"xdotool", "type", "x"});
    EXPECT_TRUE(run_until(*loop, [&] { return !seen.empty() && seen.back().characters == "x"; }, 5));
    ASSERT_EQ(seen.size(), characters.size() + 2);
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].marker, MARKER) << i;
    EXPECT_EQ(seen.back().marker, 0) << "the user's own key";
    EXPECT_EQ(seen[seen.size() - 2].key_code, 51);

    // The lent key codes go back once typing pauses.
    EXPECT_TRUE(run_until(*loop, [&] { return testing::x_tool({"xmodmap", "-pke"}) == keymap_before; }, 5));
    keyboard.stop_key_tap();
    testing::end_process(view);
}

// A password typed into a field that the accessibility bus reports as one
// never reaches the key watch, not even as key codes; the watch hears of the
// focus changes instead, and of the keys again once the focus has left.
TEST(X11KeyboardTest, KeysTypedIntoAPasswordFieldNeverReachTheWatch) {
    testing::XSession session;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto loop = std::make_shared<GtkMainLoop>();
    X11Keyboard keyboard(loop);
    const std::string program =
        (std::filesystem::path(std::getenv("TESK_BUILD_DIR")) / "tests/desktop/desktop_text_window").string();
    // The watch first: applications learn at their start which events a
    // listener on the bus wants.
    std::vector<KeyEvent> seen;
    ASSERT_TRUE(keyboard.start_key_tap([&](const KeyEvent& event) { seen.push_back(event); }));
    keyboard.set_key_tap_enabled(true);
    ASSERT_TRUE(keyboard.recognises_password_fields()) << "the session's accessibility bus runs";
    const auto password_file = session.dir() / "password.txt";
    // Both windows report to the accessibility bus, as desktop applications do.
    const pid_t password_view = testing::spawn_program(
        {"env", "-u", "NO_AT_BRIDGE", program, "Password target", password_file.string(), "password"}, "/dev/null",
        session.dir() / "password.log");
    const pid_t text_view = testing::spawn_program(
        {"env", "-u", "NO_AT_BRIDGE", program, "Typing target", (session.dir() / "typed.txt").string()}, "/dev/null",
        session.dir() / "view.log");
    const std::string password_window = testing::wait_for_window("Password target", password_view);
    const std::string text_window = testing::wait_for_window("Typing target", text_view);
    ASSERT_FALSE(password_window.empty());
    ASSERT_FALSE(text_window.empty());

    const auto focus_changes = [&] {
        return std::count_if(seen.begin(), seen.end(),
                             [](const KeyEvent& event) { return event.kind == KeyEvent::Kind::focus_changed; });
    };
    // The windows report the focus they were given on opening whenever their
    // applications get to it: the watch has caught up once its notices have
    // been quiet for a while.
    const auto caught_up = [&] {
        auto count = focus_changes();
        auto quiet_since = std::chrono::steady_clock::now();
        return run_until(*loop, [&] {
            if (focus_changes() != count) {
                count = focus_changes();
                quiet_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(1);
        }, 20);
    };

    // Each activation is awaited where a screen reader sees it, then until
    // the watch's notices are quiet. (Asking typing_a_secret() instead would take the
    // keyboard grab, which itself moves the focus out and back.)
    testing::x_tool({"xdotool", "windowactivate", "--sync", password_window});
    ASSERT_TRUE(testing::wait_for_focused_field(password_view));
    ASSERT_TRUE(caught_up());
    testing::x_tool({"xdotool", "type", "--delay", "30", "hunter two"});
    EXPECT_TRUE(run_until(*loop, [&] { return read_file(password_file) == "hunter two"; }, 10))
        << read_file(password_file).value_or("");

    testing::x_tool({"xdotool", "windowactivate", "--sync", text_window});
    ASSERT_TRUE(testing::wait_for_focused_field(text_view));
    ASSERT_TRUE(caught_up());
    testing::x_tool({"xdotool", "type", "x"});
    const auto typed_x = [&] {
        return std::any_of(seen.begin(), seen.end(), [](const KeyEvent& event) { return event.characters == "x"; });
    };
    ASSERT_TRUE(run_until(*loop, typed_x, 5));
    for (const KeyEvent& event : seen) {
        if (event.kind == KeyEvent::Kind::focus_changed || event.characters == "x") continue;
        ADD_FAILURE() << "key code " << event.key_code << ", '" << event.characters << "' reached the watch";
    }
    keyboard.stop_key_tap();
    testing::end_process(password_view);
    testing::end_process(text_view);
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
