#pragma once
// Finding files shipped with the application and data files that are too
// large to ship in the repository. Any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tesk {

// The running executable as /proc/self/exe named it at the first call, which
// tesk's main makes before anything else; empty when it could not be read.
// Read once because an update swaps the installed tree under a running Tesk,
// after which /proc/self/exe names the removed old tree.
std::filesystem::path executable_path();

// The share/tesk directory of the tree the running executable was installed
// into (<prefix>/bin/tesk beside <prefix>/share/tesk), whatever the prefix:
// /usr, /opt/tesk or an unpacked archive. nullopt when the executable does not
// run from an installed tree (a build folder, a test binary).
std::optional<std::filesystem::path> installed_share_dir();

// A read-only resource ("ui.html", "models/…"): under $TESK_RESOURCES when set,
// else the installed share/tesk, else resources/ beside the executable (a build
// folder links the source tree's there). Returns the
// path in the first of those directories that holds the file, or the path it
// would have in the first candidate directory when none does.
std::filesystem::path _resource_path(std::string_view filename);

// The certificate-authority bundle the installed tree ships
// (share/tesk/cacert.pem), or nullopt when it ships none or Tesk does not run
// from an installed tree. Nowhere else: a bundle replaces the system's
// certificates, so one found through a fallback folder must never count.
std::optional<std::filesystem::path> shipped_certificate_bundle();

// A data file such as "dtln/model_1.onnx": under $TESK_DATA_DIR when set, else
// the installed data directory (share/tesk/data), else the user's data
// directory (APP_SUPPORT_DIR/data). Returns the first existing one, or nullopt.
std::optional<std::filesystem::path> find_data_file(std::string_view relative_path);

// Where a missing data file is downloaded to: APP_SUPPORT_DIR/data/<relative_path>.
std::filesystem::path user_data_file(std::string_view relative_path);

}  // namespace tesk
