/*
 * Keeps a message's fields as records in one contiguous buffer, inline while they fit and on the
 * heap once they outgrow it. A record is a header of key, type and value, followed for strings and
 * bytes by padded data whose length is the header's value. Records stay in ascending key order,
 * one for each key. Setters make room through place(), getters look up through find(), and both
 * walk from first() to end() by record size. Because the layout depends only on the fields,
 * equality is a plain byte comparison.
 */
#include "host/message.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace kel {

message& message::setTo(unsigned int handlerId) {
    to_ = handlerId;
    return *this;
}

message& message::setCommand(unsigned int cmd) {
    command_ = cmd;
    return *this;
}

namespace {

// For these two types the header's value is a data length; for the others it is the field's value
// itself and nothing follows the header.
bool hasData(std::uint32_t type) {
    return type == std::uint32_t(FieldType::String) || type == std::uint32_t(FieldType::Bytes);
}

constexpr std::size_t alignment = 4;

// Rounds up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, while 0 and 8 stay as they are. This
// keeps the header after the data aligned, as it is read in place through a cast pointer.
std::size_t padded(std::size_t length) { return (length + alignment - 1) & ~(alignment - 1); }

}  // namespace

message::message(const message& other) { copyFrom(other); }

message::message(message&& other) noexcept { takeFrom(other); }

message& message::operator=(const message& other) {
    // copyFrom() zeroes used_ before it reads other.used_, so copying a message onto itself would
    // lose its fields.
    if (this != &other) copyFrom(other);
    return *this;
}

message& message::operator=(message&& other) noexcept {
    // A self-move would free the buffer it is about to take and end with no fields.
    if (this != &other) takeFrom(other);
    return *this;
}

message::~message() { delete[] heap_; }

// Keeps a buffer of its own that is large enough, so that a message reused
// for each request allocates once.
void message::copyFrom(const message& other) {
    to_ = other.to_;
    command_ = other.command_;
    postId_ = other.postId_;
    postSlot_ = other.postSlot_;
    reply_ = other.reply_;
    // With used_ at 0, reserve() does not carry the old records into a larger buffer. If that
    // allocation throws, the message is left without fields but consistent.
    count_ = 0;
    used_ = 0;
    reserve(other.used_);
    if (other.used_ != 0) std::memcpy(bytes(), other.bytes(), other.used_);
    count_ = other.count_;
    used_ = other.used_;
}

// Allocates nothing, which is what lets the moves be noexcept. The source ends without fields but
// keeps its destination, command and post values.
void message::takeFrom(message& other) noexcept {
    to_ = other.to_;
    command_ = other.command_;
    postId_ = other.postId_;
    postSlot_ = other.postSlot_;
    reply_ = other.reply_;
    count_ = other.count_;
    used_ = other.used_;
    if (other.heap_) {
        delete[] heap_;
        heap_ = other.heap_;
        capacity_ = other.capacity_;
        other.heap_ = nullptr;
        // The source is back on its inline buffer; with the old capacity, reserve() would let
        // later fields run past its end.
        other.capacity_ = inlineBytes;
    } else {
        // Inline data fits any buffer.
        if (used_ != 0) std::memcpy(bytes(), other.inline_, used_);
    }
    other.count_ = 0;
    other.used_ = 0;
}

// May move the buffer: header and data pointers obtained before the call are then stale, so
// callers keep offsets instead.
void message::reserve(std::size_t needed) {
    if (needed <= capacity_) return;
    // Sizes are kept in 32 bits: a message this large is a fault, not data.
    if (needed > UINT32_MAX / 2) std::abort();
    // Doubling keeps repeated additions cheap: with capacity 100, a need of 120 gives 200 and a
    // need of 300 gives 300. The capacity is below needed here, so the doubled size still fits 32
    // bits.
    std::size_t grown = std::max<std::size_t>(needed, 2 * std::size_t(capacity_));
    auto* fresh = new unsigned char[grown];
    // bytes() still means the old buffer here, so the copy has to come before heap_ is freed and
    // replaced.
    std::memcpy(fresh, bytes(), used_);
    delete[] heap_;
    heap_ = fresh;
    capacity_ = std::uint32_t(grown);
}

// The step from one record to the next: a 5-byte string takes the header plus 8 bytes, a Bool the
// header alone, whatever its value.
std::uint32_t message::recordBytes(const Header* h) {
    return std::uint32_t(sizeof(Header) + (hasData(h->type) ? padded(h->value) : 0));
}

const message::Header* message::first() const { return reinterpret_cast<const Header*>(bytes()); }

const message::Header* message::after(const Header* h) const {
    return reinterpret_cast<const Header*>(reinterpret_cast<const unsigned char*>(h) +
                                           recordBytes(h));
}

// One past the last record. The walks stop on equality with it, so used_ must be exactly the sum
// of the record sizes.
const message::Header* message::end() const {
    return reinterpret_cast<const Header*>(bytes() + used_);
}

const unsigned char* message::dataOf(const Header* h) const {
    return reinterpret_cast<const unsigned char*>(h + 1);
}

// Ascending order lets a miss end early: among keys 1, 4 and 9, a search for 5 stops at 9.
const message::Header* message::find(unsigned int key) const {
    for (const Header *h = first(), *stop = end(); h != stop; h = after(h)) {
        if (h->key == key) return h;
        if (h->key > key) break;
    }
    return nullptr;
}

// Makes room for the record of key at its sorted position, writes the header and returns where the
// caller must copy its length bytes of data. A record already under the key is replaced, whatever
// its type. The returned pointer holds only until the buffer next moves or its records shift.
unsigned char* message::place(unsigned int key, FieldType type, std::uint32_t value,
                              std::size_t length) {
    // Lengths are kept in 32 bits: a value this large is a fault, not data.
    if (length > UINT32_MAX / 2) std::abort();
    const Header* h = first();
    const Header* stop = end();
    while (h != stop && h->key < key) h = after(h);
    // Kept as an offset because reserve() below may free the buffer h points into.
    std::size_t at = std::size_t(reinterpret_cast<const unsigned char*>(h) - bytes());
    std::size_t replaced = 0;
    if (h != stop && h->key == key)
        replaced = recordBytes(h);
    else
        ++count_;
    std::size_t fresh = sizeof(Header) + padded(length);
    reserve(used_ - replaced + fresh);
    unsigned char* base = bytes();
    // Bytes of the records behind this one. Replacing a 5-byte string with a 9-byte one changes
    // its data from 8 to 12 bytes, so they move up by 4; the ranges can overlap, hence memmove.
    std::size_t following = used_ - at - replaced;
    if (following != 0) std::memmove(base + at + fresh, base + at + replaced, following);
    used_ = std::uint32_t(used_ - replaced + fresh);
    Header record{key, std::uint32_t(type), value};
    std::memcpy(base + at, &record, sizeof record);
    unsigned char* data = base + at + sizeof(Header);
    // The padding is at most one word: clear the last word, then the data
    // overwrites what of it is data.
    if (padded(length) != length) {
        // For length 5 the padded size is 8: bytes 4 to 7 are cleared and the caller then writes 0
        // to 4. Without this, stale padding would make equal messages compare unequal.
        constexpr std::uint32_t zero = 0;
        std::memcpy(data + padded(length) - sizeof zero, &zero, sizeof zero);
    }
    return data;
}

message& message::setUnsigned(unsigned int key, unsigned int value) {
    place(key, FieldType::Unsigned, value, 0);
    return *this;
}

message& message::setBool(unsigned int key, bool value) {
    place(key, FieldType::Bool, value ? 1 : 0, 0);
    return *this;
}

message& message::setString(unsigned int key, const std::string& value) {
    unsigned char* data = place(key, FieldType::String, std::uint32_t(value.size()), value.size());
    std::memcpy(data, value.data(), value.size());
    return *this;
}

message& message::setBytes(unsigned int key, const std::vector<unsigned char>& value) {
    unsigned char* data = place(key, FieldType::Bytes, std::uint32_t(value.size()), value.size());
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!value.empty()) std::memcpy(data, value.data(), value.size());
    return *this;
}

// A field of another type counts as absent: a Bool under key gives the fallback, not 0 or 1. The
// other getters match types just as strictly.
unsigned int message::getUnsigned(unsigned int key, unsigned int fallback) const {
    const Header* h = find(key);
    return h && h->type == std::uint32_t(FieldType::Unsigned) ? h->value : fallback;
}

bool message::getBool(unsigned int key, bool fallback) const {
    const Header* h = find(key);
    return h && h->type == std::uint32_t(FieldType::Bool) ? h->value != 0 : fallback;
}

std::string message::getString(unsigned int key, const std::string& fallback) const {
    const Header* h = find(key);
    if (!h || h->type != std::uint32_t(FieldType::String)) return fallback;
    return std::string(reinterpret_cast<const char*>(dataOf(h)), h->value);
}

// An absent field, one of another type and a stored empty value all give an empty vector; typeOf()
// tells them apart.
std::vector<unsigned char> message::getBytes(unsigned int key) const {
    const Header* h = find(key);
    if (!h || h->type != std::uint32_t(FieldType::Bytes)) return {};
    return std::vector<unsigned char>(dataOf(h), dataOf(h) + h->value);
}

bool message::has(unsigned int key) const { return find(key) != nullptr; }

FieldType message::typeOf(unsigned int key) const {
    const Header* h = find(key);
    return h ? FieldType(h->type) : FieldType::None;
}

bool message::remove(unsigned int key) {
    const Header* h = find(key);
    if (!h) return false;
    std::size_t at = std::size_t(reinterpret_cast<const unsigned char*>(h) - bytes());
    std::size_t gone = recordBytes(h);
    unsigned char* base = bytes();
    // Closes the gap, keeping the remaining records contiguous and in order. The buffer keeps its
    // capacity.
    std::memmove(base + at, base + at + gone, used_ - at - gone);
    used_ = std::uint32_t(used_ - gone);
    --count_;
    return true;
}

std::vector<unsigned int> message::keys() const {
    std::vector<unsigned int> out;
    out.reserve(count_);
    for (const Header *h = first(), *stop = end(); h != stop; h = after(h)) out.push_back(h->key);
    return out;
}

// The type matters as well as the key: a KeyErrorCode field holding a string does not make an
// error reply.
bool message::isError() const { return typeOf(KeyErrorCode) == FieldType::Unsigned; }

unsigned int message::errorCode() const { return getUnsigned(KeyErrorCode); }

std::string message::errorText() const { return getString(KeyErrorText); }

// The order in which fields were set does not matter, since records are sorted and padding is
// zeroed. Post id, post slot and the reply mark are left out of the comparison. used_ is compared
// first, so memcmp stays within both buffers.
bool message::operator==(const message& other) const {
    return to_ == other.to_ && command_ == other.command_ && used_ == other.used_ &&
           std::memcmp(bytes(), other.bytes(), used_) == 0;
}

namespace {

std::string keyName(unsigned int key) {
    switch (key) {
    case KeyObject: return "object";
    case KeyFirst: return "first";
    case KeyCount: return "count";
    case KeyErrorCode: return "errorCode";
    case KeyErrorText: return "errorText";
    default: return std::to_string(key);
    }
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not turn negative and print as more than two hex
    // digits. A newline becomes \x0a, and non-ASCII text is escaped byte by byte.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

// Text for people, with fields in key order and a zero destination or command left out:
// destination 7, command 3 and an unsigned KeyObject field of 2 give {to=7 cmd=3 object=2u}.
std::string message::str() const {
    std::string out = "{";
    auto sep = [&out] {
        // A length above 1 means something already follows the opening brace, so the first item
        // gets no space before it.
        if (out.size() > 1) out += ' ';
    };
    if (to_ != 0) out += "to=" + std::to_string(to_);
    if (command_ != 0) {
        sep();
        out += "cmd=" + std::to_string(command_);
    }
    for (const Header *h = first(), *stop = end(); h != stop; h = after(h)) {
        sep();
        out += keyName(h->key) + "=";
        const char* data = reinterpret_cast<const char*>(dataOf(h));
        switch (FieldType(h->type)) {
        case FieldType::Unsigned:
            if (h->key == KeyErrorCode) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%08X", h->value);
                out += hex;
            } else {
                out += std::to_string(h->value) + "u";
            }
            break;
        case FieldType::Bool: out += h->value ? "true" : "false"; break;
        case FieldType::String: out += quoted(std::string(data, h->value)); break;
        case FieldType::Bytes: {
            out += "bytes[";
            for (std::size_t i = 0; i < h->value; ++i) {
                // Exactly room for a space, two digits and the terminator; the cast below keeps a
                // byte to two digits. Bytes 1 and 255 print as bytes[01 ff].
                char hex[4];
                std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", (unsigned char)data[i]);
                out += hex;
            }
            out += "]";
            break;
        }
        case FieldType::None: break;
        }
    }
    return out + "}";
}

std::ostream& operator<<(std::ostream& out, const message& m) { return out << m.str(); }

}  // namespace kel
