// The tesk executable. Until the desktop shell exists it offers the command line.
#include <cstdio>
#include <cstring>

#include "core/version.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Tesk %s\n", tesk::VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: tesk --version\n");
    return argc > 1 ? 2 : 0;
}
