#pragma once
#include <cstddef>
#include <cstdint>

namespace fiber {

// One line of text built in a fixed buffer, so a dump can be written from a
// fatal path or a nearly full stack without allocating. Text beyond the
// capacity is dropped.
class DumpLine {
public:
    static constexpr std::size_t capacity = 256;

    // Appends s as it is.
    DumpLine& text(const char* s);
    DumpLine& text(const char* s, std::size_t length);
    // Appends s as one word: blanks and control characters become '_', and
    // an empty or null s becomes "-".
    DumpLine& word(const char* s);
    // Appends n in decimal.
    DumpLine& number(unsigned long long n);
    DumpLine& signedNumber(long long n);
    // Appends n in hexadecimal with a leading 0x.
    DumpLine& hex(std::uintptr_t n);
    DumpLine& address(const void* p) { return hex(reinterpret_cast<std::uintptr_t>(p)); }
    // Appends blanks up to column, and at least one.
    DumpLine& padTo(std::size_t column);

    const char* data() const { return buffer; }
    std::size_t size() const { return used; }
    void clear() { used = 0; }

private:
    void put(char c);

    char buffer[capacity];
    std::size_t used = 0;
};

}  // namespace fiber
