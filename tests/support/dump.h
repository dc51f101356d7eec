#pragma once
// Reading the fiber dump in tests: the whole text, and the line of one fiber.
#include <sstream>
#include <string>
#include <vector>

#include "fiber/fiber.h"

namespace testsupport {

inline std::string dumpText() {
    std::string text;
    fiber::writeFiberDump([](const char* part, std::size_t length,
                             void* ctx) { static_cast<std::string*>(ctx)->append(part, length); },
                          &text);
    return text;
}

inline std::vector<std::string> dumpLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string addressOf(const void* p) {
    fiber::DumpLine line;
    line.address(p);
    return std::string(line.data(), line.size());
}

// The line of fiber f in a dump, or "" when it has none.
inline std::string lineOf(const std::string& text, const fiber::Fiber* f) {
    std::string prefix = addressOf(f) + " ";
    for (const std::string& line : dumpLines(text))
        if (line.rfind(prefix, 0) == 0) return line;
    return "";
}

// The words of a line, split at blanks.
inline std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace testsupport
