/*
 * Builds a line by appending: every byte passes through put, which guards the end of the buffer.
 */
#include "fiber/dump_line.h"

namespace fiber {

void DumpLine::put(char c) {
    if (used < capacity) buffer[used++] = c;
}

DumpLine& DumpLine::text(const char* s) {
    while (s && *s) put(*s++);
    return *this;
}

DumpLine& DumpLine::text(const char* s, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) put(s[i]);
    return *this;
}

DumpLine& DumpLine::word(const char* s) {
    if (!s || !*s) return text("-");
    for (; *s; ++s) {
        // Unsigned, so that bytes from 0x80 up are kept, not taken for negative values below a
        // blank.
        auto c = static_cast<unsigned char>(*s);
        put(c <= ' ' || c == 0x7F ? '_' : *s);
    }
    return *this;
}

DumpLine& DumpLine::number(unsigned long long n) {
    // Room for the 20 digits of 2^64 - 1; they come out lowest first: 42 is stored as 2, 4.
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (count) put(digits[--count]);
    return *this;
}

DumpLine& DumpLine::signedNumber(long long n) {
    if (n >= 0) return number(static_cast<unsigned long long>(n));
    put('-');
    // Negated as unsigned: the lowest long long has no positive counterpart.
    return number(0 - static_cast<unsigned long long>(n));
}

DumpLine& DumpLine::hex(std::uintptr_t n) {
    char digits[2 * sizeof n];
    std::size_t count = 0;
    do {
        digits[count++] = "0123456789abcdef"[n & 15];
        n >>= 4;
    } while (n);
    text("0x");
    while (count) put(digits[--count]);
    return *this;
}

DumpLine& DumpLine::padTo(std::size_t column) {
    // A full buffer must end the loop too, as used then stops growing short of column.
    do put(' ');
    while (used < column && used < capacity);
    return *this;
}

}  // namespace fiber
