#include "main/render_command.h"

#include <cstdio>

int run_render_command(const std::vector<std::string>&) {
    std::fputs("tunevox: --render is not available yet\n", stderr);
    return 2;
}
