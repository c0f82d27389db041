// zorv_agent: an ACP agent on standard input and output.
#include <iostream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find("\"initialize\"") == std::string::npos) continue;
        auto id_at = line.find("\"id\":");
        std::string id = "null";
        if (id_at != std::string::npos) {
            auto end = line.find_first_of(",}", id_at + 5);
            id = line.substr(id_at + 5, end - id_at - 5);
        }
        std::cout << R"({"id":)" << id << R"(,"jsonrpc":"2.0","result":{"protocolVersion":1}})" << '\n' << std::flush;
    }
    return 0;
}
