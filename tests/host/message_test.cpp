/*
 * Exercises the message type as a plain value, with no runner or looper behind it: typed fields
 * under numeric keys, equality, the printed form and error replies. Setters return the message, so
 * a case builds its values in one chain and compares them whole. The printed form is pinned
 * character by character because the recording host's log embeds it. The last case covers
 * policies, which judge a message by its command.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "host/kel.h"

namespace {

TEST(Message, DefaultIsEmpty) {
    kel::message m;
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.size(), 0u);
    EXPECT_FALSE(m.isError());
    EXPECT_EQ(m.errorCode(), 0u);
    EXPECT_EQ(m, kel::message());
    EXPECT_EQ(m.str(), "{}");
}

TEST(Message, TypedFieldsKeepTheirTypeAndFallBackOtherwise) {
    kel::message m;
    m.setUnsigned(1, 7).setBool(2, true).setString(3, "ab").setBytes(4, {0x0a, 0xff});
    EXPECT_EQ(m.getUnsigned(1), 7u);
    EXPECT_TRUE(m.getBool(2));
    EXPECT_EQ(m.getString(3), "ab");
    EXPECT_EQ(m.getBytes(4), (std::vector<unsigned char>{0x0a, 0xff}));
    EXPECT_EQ(m.typeOf(3), kel::FieldType::String);
    EXPECT_EQ(m.typeOf(9), kel::FieldType::None);
    // Wrong type or missing key: the fallback.
    EXPECT_EQ(m.getUnsigned(3, 42), 42u);
    EXPECT_EQ(m.getString(1, "x"), "x");
    EXPECT_FALSE(m.getBool(9));
    // getBytes is called without a fallback; key 1 holds an unsigned, so the result is an empty
    // vector.
    EXPECT_TRUE(m.getBytes(1).empty());
    EXPECT_EQ(m.keys(), (std::vector<unsigned int>{1, 2, 3, 4}));
}

TEST(Message, SettingAKeyAgainReplacesValueAndType) {
    kel::message m;
    m.setString(5, "text").setUnsigned(5, 3);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.typeOf(5), kel::FieldType::Unsigned);
    EXPECT_EQ(m.getUnsigned(5), 3u);
    // The return value tells whether the key was present: true for the first removal, false once
    // it is gone.
    EXPECT_TRUE(m.remove(5));
    EXPECT_FALSE(m.remove(5));
    EXPECT_TRUE(m.empty());
}

TEST(Message, EqualityCoversDestinationCommandAndTypedValues) {
    kel::message a;
    a.setTo(2).setCommand(kel::CmdGet).setUnsigned(1, 1);
    kel::message b = a;
    EXPECT_EQ(a, b);
    // Insertion order does not matter; keys are kept sorted.
    kel::message c, d;
    c.setUnsigned(1, 1).setString(2, "x");
    d.setString(2, "x").setUnsigned(1, 1);
    EXPECT_EQ(c, d);

    struct Case {
        const char* what;
        kel::message other;
    };
    // Each entry copies a, which is to=2, CmdGet, 1=1u, and alters one thing. The setters work on
    // the copy, so a stays the same for the whole table.
    Case cases[] = {
        {"destination", kel::message(a).setTo(3)},
        {"command", kel::message(a).setCommand(kel::CmdSet)},
        {"value", kel::message(a).setUnsigned(1, 2)},
        {"type", kel::message(a).setBool(1, true)},
        {"extra field", kel::message(a).setBool(9, false)},
    };
    for (const Case& k : cases) EXPECT_NE(a, k.other) << k.what;
    // Bool true and unsigned 1 are different values.
    EXPECT_NE(kel::message().setBool(1, true), kel::message().setUnsigned(1, 1));
    EXPECT_NE(kel::message().setString(1, "a"), kel::message().setBytes(1, {'a'}));
}

TEST(Message, PrintsReadably) {
    kel::message m;
    m.setTo(2)
        .setCommand(3)
        .setUnsigned(1, 7)
        .setBool(2, true)
        .setString(3, "a\"b\n")
        .setBytes(4, {0x0a, 0xff});
    // Unsigned values carry a u suffix, a quote is escaped with a backslash, and the newline comes
    // out as \x0a, which keeps the text on one line.
    EXPECT_EQ(m.str(), "{to=2 cmd=3 1=7u 2=true 3=\"a\\\"b\\x0a\" 4=bytes[0a ff]}");
    std::ostringstream out;
    out << kel::errorMsg(0x00FE000D, "late");
    EXPECT_EQ(out.str(), "{errorCode=0x00FE000D errorText=\"late\"}");
    EXPECT_EQ(testing::PrintToString(kel::message().setBool(1, false)), "{1=false}");
}

TEST(Message, ErrorReplyGivesCodeAndText) {
    kel::message e = kel::errorMsg(kel::ErrTimeout, "timeout");
    EXPECT_TRUE(e.isError());
    EXPECT_EQ(e.errorCode(), 0x00FE000Du);
    EXPECT_EQ(e.errorText(), "timeout");
    EXPECT_EQ(e, kel::errorMsg(kel::ErrTimeout, "timeout"));
    EXPECT_NE(e, kel::errorMsg(kel::ErrTimeout, ""));
    // A default message also has errorCode() 0 but is no error, so isError() cannot be derived
    // from a non-zero code.
    EXPECT_TRUE(kel::errorMsg(0, "").isError()) << "code 0 is still an error reply";
}

TEST(Policies, AllowEverythingUntilDenied) {
    kel::policies p;
    kel::message get = kel::message().setCommand(kel::CmdGet);
    kel::message set = kel::message().setCommand(kel::CmdSet);
    EXPECT_TRUE(p.is_allowed(get));
    // Denial is per command: get stays allowed while set is refused.
    p.deny(kel::CmdSet);
    EXPECT_TRUE(p.is_allowed(get));
    EXPECT_FALSE(p.is_allowed(set));
    p.allow(kel::CmdSet);
    EXPECT_TRUE(p.is_allowed(set));
}

}  // namespace
