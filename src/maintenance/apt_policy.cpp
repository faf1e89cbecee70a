#include "maintenance/apt_policy.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

extern char** environ;

namespace tesk::maintenance {
namespace {

constexpr const char* DPKG_STATUS = "/var/lib/dpkg/status";

std::string trimmed(const std::string& text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// A pin priority: digits with an optional minus sign.
bool is_integer(const std::string& text) {
    const size_t start = text.starts_with('-') ? 1 : 0;
    return text.size() > start && text.find_first_not_of("0123456789", start) == std::string::npos;
}

}  // namespace

std::string query_apt_policy() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // apt translates its labels; the parser reads the C locale's.
    std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char program[] = "apt-cache";
    char policy[] = "policy";
    char package[] = "tesk";
    char* argv[] = {program, policy, package, nullptr};
    pid_t child = -1;
    const int started = posix_spawnp(&child, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (started == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            // A package's policy is a few lines; anything beyond is not apt's.
            if (text.size() < 65536) text.append(buffer, static_cast<size_t>(got));
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
    }
    close(out[0]);
    return text;
}

bool installed_from_repository(const std::string& policy) {
    std::istringstream lines(policy);
    std::string installed;
    std::string line;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        if (text.starts_with("Installed:")) installed = trimmed(text.substr(10));
        if (text == "Version table:") break;
    }
    if (installed.empty() || installed == "(none)") return false;
    // The table holds version lines ("*** 1.14.4 100", "1.14.5 500") and,
    // under each, origin lines ("500 https://repo… stable/main amd64
    // Packages", "100 /var/lib/dpkg/status"). Any version counts: once the
    // repository offers a newer one, the installed one may be left with the
    // status file alone.
    while (std::getline(lines, line)) {
        std::istringstream fields(trimmed(line));
        std::string priority;
        std::string origin;
        fields >> priority >> origin;
        if (!is_integer(priority) || origin.empty() || is_integer(origin)) continue;
        if (origin != DPKG_STATUS) return true;
    }
    return false;
}

}  // namespace tesk::maintenance
