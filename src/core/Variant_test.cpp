#include "core/Variant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/Assert.h"
#include "core/Message.h"

namespace {

// Global because the handler is a plain function without a context of its own. Since all captures
// share this list, only one should exist at a time.
std::vector<std::string> s_Assertions;

int RecordAssert(const char* pzExpression, const char*, int, uint32_t, const void*) {
  s_Assertions.push_back(pzExpression);
  return 1;
}

// Records assertions instead of handling them, for the lifetime of the object.
class AssertCapture_c {
 public:
  AssertCapture_c() {
    // Drops entries left by an earlier capture; the destructor does not clear the list.
    s_Assertions.clear();
    ResetAssertSites();
    m_pPrevious = SetAssertHandler(RecordAssert);
  }
  ~AssertCapture_c() {
    // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
    SetAssertHandler(m_pPrevious);
    ResetAssertSites();
  }
  const std::vector<std::string>& Assertions() const { return s_Assertions; }

 private:
  AssertHandler_t m_pPrevious { nullptr };
};

Variant Parsed(const std::string& text) {
  Variant value;
  // EXPECT and not ASSERT, because a fatal check can only be used in a function returning void.
  EXPECT_TRUE(value.FromText(text));
  return value;
}

struct FromTextCase_s {
  const char* m_pzText;
  // Needed beside the expected value: an Int32 of 12 also equals an Int64 of 12, so equality alone
  // would not notice a wrong number type.
  VariantType_e m_nType;
  Variant m_Expected;
};

TEST(VariantTest, FromTextTriesBoolNumberStringAndTheCompositeForms) {
  const FromTextCase_s aCases[] = {
    { "12", T_INT32, Variant(int32_t { 12 }) },
    { "4294967296", T_INT64, Variant(int64_t { 4294967296 }) },
    { "0x10", T_INT32, Variant(int32_t { 16 }) },
    { "1.5", T_FLOAT, Variant(1.5f) },
    { "1.2.3", T_STRING, Variant("1.2.3") },
    { "\"\"", T_STRING, Variant("") },
    { "-7", T_INT32, Variant(int32_t { -7 }) },
    { "+0x10", T_STRING, Variant("+0x10") },                     // a sign before the prefix: no number
    { "0xFFFFFFFF", T_INT64, Variant(int64_t { 0xFFFFFFFF }) },  // does not fit a signed 32-bit value
    { "-2147483648", T_INT32, Variant(std::numeric_limits<int32_t>::min()) },
    { "99999999999999999999", T_INT64, Variant(std::numeric_limits<int64_t>::max()) },
    { "TRUE", T_BOOL, Variant(true) },
    { "False", T_BOOL, Variant(false) },
    { "\"en\"", T_STRING, Variant("en") },
    { "\"a", T_STRING, Variant("") },  // fewer than three characters
    { "\"say \"hi\"\"", T_STRING, Variant("say \"hi\"") },
    { "Rect(1,2.5,3,4)", T_RECT, Variant(Rect_t { 1, 2.5f, 3, 4 }) },
    { "Point( 1.5 , 2 )", T_POINT, Variant(Point_t { 1.5f, 2 }) },
    { "Point(x)", T_POINT, Variant(Point_t { 0, 0 }) },
    { "Identity(1,4000000000)", T_IDENTITY, Variant(Identity_t { 1, 4000000000u }) },
    { "ResourceID(7,8)", T_RESOURCEID, Variant(VariantResourceID_s { 7, 8 }) },
    { "Vector3(1,2,3)", T_VECTOR3, Variant(Vector3_t { 1, 2, 3 }) },
    { "IRect(1,-2,3,4)", T_IRECT, Variant(IRect_t { 1, -2, 3, 4 }) },
    { "IPoint(5,6)", T_IPOINT, Variant(IPoint_t { 5, 6 }) },
    { "IPoint(5)", T_STRING, Variant("IPoint(5)") },
    { "VOID", T_VOID, Variant() },
    { "hello world", T_STRING, Variant("hello world") },
    // Texts without any digit reach the number branch and read as 0.
    { "", T_INT32, Variant(int32_t { 0 }) },
    { "-", T_INT32, Variant(int32_t { 0 }) },
    { "0x", T_INT32, Variant(int32_t { 0 }) },
    { ".", T_FLOAT, Variant(0.0f) },
    { "-.", T_FLOAT, Variant(0.0f) },
  };
  for (const FromTextCase_s& test : aCases) {
    SCOPED_TRACE(test.m_pzText);
    Variant value(int32_t { 99 });
    ASSERT_TRUE(value.FromText(test.m_pzText));
    EXPECT_EQ(value.GetType(), test.m_nType);
    EXPECT_EQ(value, test.m_Expected) << value.ToText();
  }
}

TEST(VariantTest, FromTextOfAnOverlongTextFailsAndKeepsTheValue) {
  Variant value(int32_t { 5 });
  // 70000 characters exceed the 65535-byte limit, so the text is refused before any form is tried
  // and no assertion is involved.
  EXPECT_FALSE(value.FromText(std::string(70000, 'a')));
  EXPECT_EQ(value, Variant(int32_t { 5 }));
}

struct FormCase_s {
  const char* m_pzName;
  Variant m_Value;
  const char* m_pzText;
  const char* m_pzDisplay;
};

TEST(VariantTest, TextFormQuotesStringsWhileDisplayFormShowsThePlainText) {
  Message message;
  // Gives the Archive row a message with a field in it; its text form is empty all the same.
  ASSERT_EQ(message.AddVariant("a", Variant(int32_t { 1 })), 0);
  const FormCase_s aCases[] = {
    { "void", Variant(), "void", "void" },
    { "Int8", Variant(int8_t { -5 }), "-5", "-5" },
    { "Int16", Variant(int16_t { 300 }), "300", "300" },
    { "Int64", Variant(int64_t { -5000000000 }), "-5000000000", "-5000000000" },
    { "Bool", Variant(true), "true", "true" },
    { "Float", Variant(1.5f), "1.500000", "1.500000" },
    { "Double", Variant(-0.25), "-0.250000", "-0.250000" },
    { "String", Variant("en"), "\"en\"", "en" },
    { "IRect", Variant(IRect_t { 1, 2, 3, 4 }), "IRect(1,2,3,4)", "" },
    { "IPoint", Variant(IPoint_t { -1, 2 }), "IPoint(-1,2)", "" },
    { "Rect", Variant(Rect_t { 1, 2, 3, 4 }), "Rect(1.000000,2.000000,3.000000,4.000000)", "" },
    { "Point", Variant(Point_t { 1, 2 }), "Point(1.000000,2.000000)", "" },
    { "Identity", Variant(Identity_t { 3, 4000000000u }), "Identity(3,4000000000)", "" },
    { "Vector3", Variant(Vector3_t { 1, 2, 3 }), "Vector3(1.000000,2.000000,3.000000)", "" },
    { "ResourceID", Variant(VariantResourceID_s { 1010004, 77 }), "ResourceID(1010004,77)", "" },
    { "Archive", Variant(message), "", "[Archive]" },
  };
  for (const FormCase_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    EXPECT_EQ(test.m_Value.ToText(), test.m_pzText);
    EXPECT_EQ(test.m_Value.ToDisplayText(), test.m_pzDisplay);
    // An Archive is left out because its empty text form would read back as Int32 0. The other
    // rows may change type on the way, such as Int8 to Int32 or Double to Float, but compare equal
    // by value.
    if (test.m_Value.GetType() != T_ARCHIVE) {
      // Every printable form reads back as an equal value.
      EXPECT_EQ(Parsed(test.m_Value.ToText()), test.m_Value);
    }
  }
}

TEST(VariantTest, ConversionsTruncateSaturateAndFallBackToTheirDefaults) {
  EXPECT_EQ(Variant(-2.7f).ToInt32(), -2);
  EXPECT_EQ(Variant(3.9).ToInt64(), 3);
  EXPECT_EQ(Variant(1e20f).ToInt32(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Variant(std::numeric_limits<double>::quiet_NaN()).ToInt32(), 0);
  EXPECT_EQ(Variant(true).ToInt16(), 1);
  EXPECT_EQ(Variant(int64_t { 0x100000005 }).ToInt32(), 5);  // the low 32 bits
  EXPECT_EQ(Variant("42abc").ToInt32(), 42);
  EXPECT_EQ(Variant(" -9").ToInt64(), -9);
  EXPECT_EQ(Variant("x").ToInt32(), 0);
  EXPECT_FLOAT_EQ(Variant("2.5").ToFloat(), 2.5f);
  EXPECT_DOUBLE_EQ(Variant("2.25").ToDouble(), 2.25);
  EXPECT_EQ(Variant(IRect_t { 1, 2, 3, 4 }).ToInt32(), 0);

  const std::pair<Variant, bool> aBools[] = {
    { Variant("TRUE"), true }, { Variant("false"), false },      { Variant("2"), true },
    { Variant("0"), false },   { Variant("abc"), false },        { Variant(0.0f), false },
    { Variant(0.5), true },    { Variant(int8_t { 0 }), false }, { Variant(IPoint_t { 1, 1 }), false },
  };
  for (const auto& [value, bExpected] : aBools) {
    SCOPED_TRACE(value.ToText());
    EXPECT_EQ(value.ToBool(), bExpected);
  }

  EXPECT_EQ(Variant(Point_t { 1.9f, 2.1f }).ToIRect(), (IRect_t { 1, 2, 1, 2 }));
  EXPECT_EQ(Variant(int32_t { 3 }).ToIRect(), (IRect_t { 0, 0, -1, -1 }));
  EXPECT_EQ(Variant("x").ToRect(), (Rect_t { 0, 0, -1, -1 }));
  EXPECT_EQ(Variant(IRect_t { 1, 2, 3, 4 }).ToRect(), (Rect_t { 1, 2, 3, 4 }));
  EXPECT_EQ(Variant(Rect_t { 1.5f, 2.5f, 9, 9 }).ToIPoint(), (IPoint_t { 1, 2 }));
  EXPECT_EQ(Variant(IPoint_t { 640, 480 }).ToPoint(), (Point_t { 640, 480 }));
  EXPECT_EQ(Variant("IPoint(1,2)").ToIPoint(), (IPoint_t {}));
  EXPECT_EQ(Variant(IRect_t { 1, 2, 3, 4 }).ToIdentity(), (Identity_t {}));
  EXPECT_EQ(Variant(Identity_t { 1, 2 }).ToIdentity(), (Identity_t { 1, 2 }));
  EXPECT_EQ(Variant(int32_t { 1 }).ToVector3(), (Vector3_t {}));
  EXPECT_EQ(Variant("x").ToResourceID(), (VariantResourceID_s {}));
  EXPECT_TRUE(Variant("x").ToMessage().IsEmpty());
}

TEST(VariantTest, ResourceIDKeepsItsKeyInThePayloadButNotInTheText) {
  // The key bytes not listed are zero, and the comparison after the round trip covers all 16 of
  // them.
  VariantResourceID_s id { 5, 6, true, { 1, 2, 3 } };
  Variant value(id);
  EXPECT_EQ(value.ToResourceID(), id);
  EXPECT_EQ(value.ToText(), "ResourceID(5,6)");
  // Same type and instance, but the payloads are 24 and 8 bytes long, so the two differ.
  EXPECT_NE(value, Variant(VariantResourceID_s { 5, 6 }));
}

TEST(VariantTest, EqualityComparesNumbersByValueAcrossTypes) {
  Message one;
  ASSERT_EQ(one.AddVariant("x", Variant(int32_t { 1 })), 0);
  // Two fields are needed, since the last row of the table is about field order and a single field
  // has none.
  ASSERT_EQ(one.AddVariant("y", Variant("a")), 0);
  Message reversed;
  ASSERT_EQ(reversed.Unflatten(one.Flatten().data(), one.FlattenedSize()), 0);
  struct Case_s {
    const char* m_pzName;
    Variant m_A;
    Variant m_B;
    bool m_bEqual;
  };
  const Case_s aCases[] = {
    { "Int8 and Int32", Variant(int8_t { 5 }), Variant(int32_t { 5 }), true },
    { "Int64 and Int16", Variant(int64_t { -3 }), Variant(int16_t { -3 }), true },
    { "Int32 and Double", Variant(int32_t { 1 }), Variant(1.0), true },
    { "Bool and Int32", Variant(true), Variant(int32_t { 1 }), true },
    { "different values", Variant(int32_t { 1 }), Variant(int32_t { 2 }), false },
    { "Float and Double", Variant(0.5f), Variant(0.5), true },
    { "strings byte by byte", Variant("a"), Variant("A"), false },
    { "same strings", Variant("abc"), Variant("abc"), true },
    { "string and number", Variant("1"), Variant(int32_t { 1 }), false },
    { "void and void", Variant(), Variant(), true },
    { "void and zero", Variant(), Variant(int32_t { 0 }), false },
    { "IRect and Rect as integers", Variant(IRect_t { 1, 2, 3, 4 }), Variant(Rect_t { 1.2f, 2, 3, 4.7f }), true },
    { "IPoint and Point as integers", Variant(IPoint_t { 1, 2 }), Variant(Point_t { 1.5f, 2 }), true },
    { "Identity components", Variant(Identity_t { 1, 2 }), Variant(Identity_t { 1, 3 }), false },
    { "archives of equal messages", Variant(one), Variant(Message(one)), true },
    { "archives in another field order", Variant(one), Variant(reversed), false },
  };
  // Compares each pair both ways round, because operands of different types are converted
  // separately and the result must not depend on which one is on the left.
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    EXPECT_EQ(test.m_A == test.m_B, test.m_bEqual);
    EXPECT_EQ(test.m_B == test.m_A, test.m_bEqual);
  }
}

TEST(VariantTest, LimitOrderComparesNumbersByValueAndStringsByBytes) {
  EXPECT_EQ(Variant::CompareForLimits(Variant(int8_t { -1 }), Variant(int64_t { 0 })), -1);
  // A mixed pair is compared as doubles; converting 2.5 to an integer would wrongly give 0.
  EXPECT_EQ(Variant::CompareForLimits(Variant(2.5), Variant(int32_t { 2 })), 1);
  EXPECT_EQ(Variant::CompareForLimits(Variant(int32_t { 2 }), Variant(2.0f)), 0);
  // Byte order, not alphabetical order: "B" is 66 and "a" is 97. In the next check the longer text
  // is greater because the shorter one is its beginning.
  EXPECT_EQ(Variant::CompareForLimits(Variant("B"), Variant("a")), -1);
  EXPECT_EQ(Variant::CompareForLimits(Variant("ab"), Variant("a")), 1);
  EXPECT_FALSE(Variant::CompareForLimits(Variant("1"), Variant(int32_t { 1 })).has_value());
  EXPECT_FALSE(Variant::CompareForLimits(Variant(std::numeric_limits<double>::quiet_NaN()), Variant(1.0)).has_value());
  // Two equal points still have no order, although operator== calls them equal.
  EXPECT_FALSE(Variant::CompareForLimits(Variant(IPoint_t {}), Variant(IPoint_t {})).has_value());
}

TEST(VariantTest, LargePayloadsLiveOnTheHeapAndCopyDeeply) {
  // With its terminating zero this takes 1001 bytes, well above the 16 that fit inside the object.
  std::string text(1000, 'x');
  Variant original(text);
  Variant copy(original);
  Variant moved(std::move(original));
  EXPECT_EQ(copy.GetString(), text);
  EXPECT_EQ(moved.GetString(), text);
  // Different addresses prove that the copy has a block of its own and does not share the one that
  // was moved.
  EXPECT_NE(copy.GetData(), moved.GetData());
  EXPECT_TRUE(original.IsVoid());  // NOLINT(bugprone-use-after-move): the move leaves void
  copy = moved;
  // Overwriting the source frees its block, so the following check would fail if the assignment
  // had only copied the pointer.
  moved = Variant(int32_t { 1 });
  EXPECT_EQ(copy.GetString(), text);
}

TEST(VariantTest, PayloadAbove65535BytesIsAnAssertionAndLeavesVoid) {
  // Must be created before the variant, because the assertion is raised inside the constructor.
  AssertCapture_c capture;
  Variant value(std::string(70000, 'x'));
  EXPECT_TRUE(value.IsVoid());
  // ASSERT stops the test on a wrong count, so the next line can index the first entry.
  ASSERT_EQ(capture.Assertions().size(), 1u);
  EXPECT_NE(capture.Assertions()[0].find("i_nSize <= std::numeric_limits<uint16>::max()"), std::string::npos);
}

TEST(VariantTest, StringAccessorOnAnotherTypeAssertsAndGivesEmptyText) {
  AssertCapture_c capture;
  // The accessor still returns after the recorded assertion, and its empty view does not point
  // into the temporary variant.
  EXPECT_EQ(Variant(int32_t { 5 }).GetString(), "");
  ASSERT_EQ(capture.Assertions().size(), 1u);
  EXPECT_EQ(capture.Assertions()[0], "GetType() == T_STRING");
}

}  // namespace
