// Shared by the harness benches that follow the fake agents' log: the first sight of each message
// token in a `session/prompt` line, and a percentile of a sample.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zorv::bench {

class PromptWatch {
public:
    using Clock = std::chrono::steady_clock;
    // `token`: the prefix each message's token starts with, digits after it.
    PromptWatch(std::string path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}
    void poll(std::map<std::string, Clock::time_point>& seen) {
        if (!in_.is_open()) in_.open(path_);
        if (!in_.is_open()) return;
        in_.clear();
        in_.seekg(offset_);
        std::string line;
        while (std::getline(in_, line)) {
            if (in_.eof()) break;  // a line still being written
            offset_ += static_cast<std::streamoff>(line.size() + 1);
            if (line.find("session/prompt") == std::string::npos) continue;
            ++prompts;
            // A prompt also quotes the channel's earlier messages: every token counts, the first sight wins.
            for (auto at = line.find(token_); at != std::string::npos; at = line.find(token_, at + 1)) {
                const auto end = line.find_first_not_of("0123456789", at + token_.size());
                seen.emplace(line.substr(at, end - at), Clock::now());
            }
        }
    }
    std::size_t prompts = 0;

private:
    std::string path_;
    std::string token_;
    std::ifstream in_;
    std::streamoff offset_ = 0;
};

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace zorv::bench
