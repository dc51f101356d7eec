#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kel {

// Kinds of value a message field holds.
enum class FieldType : unsigned char { None, Unsigned, Bool, String, Bytes };

// Keys from 0xFFFFFF00 up are the host's own: command arguments and the
// parts of an error reply. Applications use the keys below.
enum ReservedKey : unsigned int {
    KeyObject = 0xFFFFFF00,  // object id of the *Obj commands
    KeyFirst = 0xFFFFFF01,   // first index of cmdGetAll
    KeyCount = 0xFFFFFF02,   // count of cmdGetAll
    KeyErrorCode = 0xFFFFFFF0,
    KeyErrorText = 0xFFFFFFF1,
};

namespace detail {
struct Envelope;
}

// The host's message value: a destination handler id, a command code and
// typed fields under 32-bit keys. A default-constructed message is empty.
// Equality and the printed form cover destination, command and fields; the
// bus's routing marks (post id, reply flag) travel beside them, unseen.
class message {
public:
    message() = default;
    message(const message& other);
    message(message&& other) noexcept;
    message& operator=(const message& other);
    message& operator=(message&& other) noexcept;
    ~message();

    // Handler id the bus delivers this message to (0 by default).
    unsigned int to() const { return to_; }
    message& setTo(unsigned int handlerId);
    // Command code handleCmd dispatches on (see commands.h; 0 = none).
    unsigned int command() const { return command_; }
    message& setCommand(unsigned int cmd);

    // Setters replace a field of the same key, whatever its type.
    message& setUnsigned(unsigned int key, unsigned int value);
    message& setBool(unsigned int key, bool value);
    message& setString(unsigned int key, const std::string& value);
    message& setBytes(unsigned int key, const std::vector<unsigned char>& value);

    // Getters return the fallback when the key is absent or of another type.
    unsigned int getUnsigned(unsigned int key, unsigned int fallback = 0) const;
    bool getBool(unsigned int key, bool fallback = false) const;
    std::string getString(unsigned int key, const std::string& fallback = std::string()) const;
    std::vector<unsigned char> getBytes(unsigned int key) const;

    bool has(unsigned int key) const;
    FieldType typeOf(unsigned int key) const;
    // Removes the field; false when there was none.
    bool remove(unsigned int key);
    // Keys in ascending order.
    std::vector<unsigned int> keys() const;
    std::size_t size() const { return count_; }
    // No fields, destination 0 and command 0.
    bool empty() const { return count_ == 0 && to_ == 0 && command_ == 0; }

    // An error reply made by errorMsg: it carries KeyErrorCode.
    bool isError() const;
    // The error code, 0 when this is no error reply.
    unsigned int errorCode() const;
    std::string errorText() const;

    // Set by the bus: the post this request awaits a reply for, or that this
    // reply answers; 0 when no reply is involved.
    unsigned int postId() const { return postId_; }
    bool isReply() const { return reply_; }

    bool operator==(const message& other) const;
    bool operator!=(const message& other) const { return !(*this == other); }
    // One line, e.g. {to=2 cmd=3 1=7u 2=true 3="ab" 4=bytes[0a ff]}.
    std::string str() const;

private:
    friend struct detail::Envelope;
    // Fields are records in one byte buffer, sorted by key: a header, then
    // for strings and bytes the data, padded to a whole number of headers'
    // alignment with zeros, so that equal messages have equal bytes. A few
    // short fields fit in the message itself, so building, copying and
    // queueing one allocates nothing.
    struct Header {
        std::uint32_t key;
        std::uint32_t type;   // a FieldType
        std::uint32_t value;  // Unsigned and Bool: the value; String and Bytes: the length
    };
    static constexpr std::uint32_t inlineBytes = 8 * sizeof(Header);

    unsigned char* bytes() { return heap_ ? heap_ : inline_; }
    const unsigned char* bytes() const { return heap_ ? heap_ : inline_; }
    static std::uint32_t recordBytes(const Header* h);
    const Header* first() const;
    const Header* after(const Header* h) const;
    const Header* end() const;
    const Header* find(unsigned int key) const;
    const unsigned char* dataOf(const Header* h) const;
    // Writes the record of key (replacing one of the same key) with room for
    // length data bytes after it, which the caller fills.
    unsigned char* place(unsigned int key, FieldType type, std::uint32_t value, std::size_t length);
    void reserve(std::size_t bytes);
    void copyFrom(const message& other);
    void takeFrom(message& other) noexcept;

    unsigned int to_ = 0;
    unsigned int command_ = 0;
    unsigned int postId_ = 0;
    unsigned int postSlot_ = 0;  // where the bus keeps that post, so it need not search
    bool reply_ = false;
    std::uint32_t count_ = 0;  // records
    std::uint32_t used_ = 0;   // bytes of the records
    std::uint32_t capacity_ = inlineBytes;
    unsigned char* heap_ = nullptr;  // null: the records are in inline_
    alignas(Header) unsigned char inline_[inlineBytes];
};

// Prints str(); gtest uses it in failure reports.
std::ostream& operator<<(std::ostream& out, const message& m);

namespace detail {
// The bus's access to the routing marks, and to where a message keeps its
// fields.
struct Envelope {
    static void mark(message& m, unsigned int postId, unsigned int postSlot, bool reply) {
        m.postId_ = postId;
        m.postSlot_ = postSlot;
        m.reply_ = reply;
    }
    static unsigned int postSlot(const message& m) { return m.postSlot_; }
    static bool onHeap(const message& m) { return m.heap_ != nullptr; }
};
}  // namespace detail

}  // namespace kel
