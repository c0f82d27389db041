// zorv_agent: an ACP agent on standard input and output.
#include <zorv/agent/lib.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int code = zorv::agent::program_main(argc, argv);
    std::fflush(nullptr);
    std::_Exit(code);
}
