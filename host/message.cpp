/*
 * Keeps a message's typed fields in a vector sorted by key, and renders them as text. Setters go
 * through slot(), which finds or inserts a field, and getters through find(), which only looks;
 * both rely on the same binary search, so each change must leave the keys ascending and unique.
 * Numbers and flags share one member of a field, text and bytes the other, and the type tag
 * decides which one counts. Equality can compare the vectors directly, because the order in which
 * fields were set leaves no trace in them.
 */
#include "host/message.h"

#include <algorithm>
#include <cstdio>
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

const message::Field* message::find(unsigned int key) const {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), key,
                               [](const Field& f, unsigned int k) { return f.key < k; });
    return it != fields_.end() && it->key == key ? &*it : nullptr;
}

// Inserting at the lower bound keeps fields_ sorted: with keys 1 and 5, slot(3) inserts before 5.
// The reference is good only until the next insertion or removal, so each setter fills the field
// at once.
message::Field& message::slot(unsigned int key) {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), key,
                               [](const Field& f, unsigned int k) { return f.key < k; });
    if (it == fields_.end() || it->key != key)
        it = fields_.insert(it, Field{key, FieldType::None, 0, std::string()});
    return *it;
}

message& message::setUnsigned(unsigned int key, unsigned int value) {
    Field& f = slot(key);
    f.type = FieldType::Unsigned;
    f.number = value;
    // Equality compares both value members, so text left over from an earlier setString() on this
    // key would make two messages with the same number differ.
    f.data.clear();
    return *this;
}

message& message::setBool(unsigned int key, bool value) {
    Field& f = slot(key);
    f.type = FieldType::Bool;
    f.number = value ? 1 : 0;
    f.data.clear();
    return *this;
}

message& message::setString(unsigned int key, const std::string& value) {
    Field& f = slot(key);
    f.type = FieldType::String;
    f.number = 0;
    f.data = value;
    return *this;
}

message& message::setBytes(unsigned int key, const std::vector<unsigned char>& value) {
    Field& f = slot(key);
    f.type = FieldType::Bytes;
    f.number = 0;
    // The string member carries its own length, so zero bytes inside the value survive.
    f.data.assign(value.begin(), value.end());
    return *this;
}

unsigned int message::getUnsigned(unsigned int key, unsigned int fallback) const {
    const Field* f = find(key);
    return f && f->type == FieldType::Unsigned ? f->number : fallback;
}

bool message::getBool(unsigned int key, bool fallback) const {
    const Field* f = find(key);
    return f && f->type == FieldType::Bool ? f->number != 0 : fallback;
}

std::string message::getString(unsigned int key, const std::string& fallback) const {
    const Field* f = find(key);
    return f && f->type == FieldType::String ? f->data : fallback;
}

std::vector<unsigned char> message::getBytes(unsigned int key) const {
    const Field* f = find(key);
    if (!f || f->type != FieldType::Bytes) return {};
    return std::vector<unsigned char>(f->data.begin(), f->data.end());
}

FieldType message::typeOf(unsigned int key) const {
    const Field* f = find(key);
    return f ? f->type : FieldType::None;
}

bool message::remove(unsigned int key) {
    const Field* f = find(key);
    if (!f) return false;
    // find() returned a pointer into the vector, so its distance from data() is the index to
    // erase. The fields behind it move down and stay in order.
    fields_.erase(fields_.begin() + (f - fields_.data()));
    return true;
}

std::vector<unsigned int> message::keys() const {
    std::vector<unsigned int> out;
    out.reserve(fields_.size());
    for (const Field& f : fields_) out.push_back(f.key);
    return out;
}

// The type is tested, not the value: a code of 0 still makes an error reply, which errorCode()
// alone can't tell from no error, while a string under this key does not.
bool message::isError() const { return typeOf(KeyErrorCode) == FieldType::Unsigned; }

unsigned int message::errorCode() const { return getUnsigned(KeyErrorCode); }

std::string message::errorText() const { return getString(KeyErrorText); }

bool message::operator==(const message& other) const {
    return to_ == other.to_ && command_ == other.command_ && fields_ == other.fields_;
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
    // Read as unsigned, byte 0xe9 prints as \xe9. A negative char would widen to ffffffe9 and be
    // cut off by the buffer.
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

std::string message::str() const {
    std::string out = "{";
    auto sep = [&out] {
        // A size of 1 means only the brace is there, so whichever part comes first gets no space
        // before it.
        if (out.size() > 1) out += ' ';
    };
    if (to_ != 0) out += "to=" + std::to_string(to_);
    if (command_ != 0) {
        sep();
        out += "cmd=" + std::to_string(command_);
    }
    for (const Field& f : fields_) {
        sep();
        out += keyName(f.key) + "=";
        switch (f.type) {
        case FieldType::Unsigned:
            if (f.key == KeyErrorCode) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%08X", f.number);
                out += hex;
            } else {
                out += std::to_string(f.number) + "u";
            }
            break;
        case FieldType::Bool: out += f.number ? "true" : "false"; break;
        case FieldType::String: out += quoted(f.data); break;
        case FieldType::Bytes: {
            out += "bytes[";
            for (std::size_t i = 0; i < f.data.size(); ++i) {
                char hex[4];
                // The buffer just holds a space, two digits and the terminator: bytes 0a and ff
                // add "0a" and then " ff".
                std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", (unsigned char)f.data[i]);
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
