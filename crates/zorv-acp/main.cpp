// zorv_acp: the bot harness.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("Usage: zorv_acp [OPTIONS] [COMMAND]");
        return 0;
    }
    std::fputs("zorv_acp: the service is not built yet\n", stderr);
    return 1;
}
