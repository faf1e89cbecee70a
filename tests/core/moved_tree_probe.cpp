// Takes its executable's path at start, as tesk's main does; then, given a
// second tree, swaps it in for the tree it runs from (as an update does) and
// removes the old one. Prints what it finds afterwards, one "name value" a
// line: its executable, the installed share folder and the certificate
// bundle ("none" for nothing).
#include <fcntl.h>
#include <stdio.h>

#include <iostream>

#include "core/resources.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const fs::path executable = tesk::executable_path();
    if (argc > 1) {
        const fs::path prefix = executable.parent_path().parent_path();
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) != 0) return 1;
        fs::remove_all(argv[1]);
    }
    const auto share = tesk::installed_share_dir();
    const auto bundle = tesk::shipped_certificate_bundle();
    std::cout << "executable " << tesk::executable_path().string() << "\n"
              << "share " << (share ? share->string() : "none") << "\n"
              << "certificates " << (bundle ? bundle->string() : "none") << "\n";
    return 0;
}
