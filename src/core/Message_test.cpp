#include "core/Message.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "support/LogCapture.h"

using Test_n::LogCapture_c;

namespace {

// Writes each word low byte first by shifting, so the expected bytes do not depend on the byte
// order of the host: 74 becomes 4A 00 00 00.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t nWord : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(nWord >> (8 * i)));
  }
  return bytes;
}

// Adds the characters without a terminator, as field names are stored. A zero byte is added only
// when the view's length includes it.
void Append(std::vector<uint8_t>& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

std::vector<std::string> FieldNames(const Message& message) {
  std::vector<std::string> names;
  for (const MessageField_s& field : message.GetFields()) names.push_back(field.m_Name);
  return names;
}

TEST(MessageTest, FlattenWritesTheExactLayoutAndReadingBackReversesTheFieldOrder) {
  Message message;
  ASSERT_EQ(message.AddVariant("ab", Variant(int32_t { 7 })), 0);
  ASSERT_EQ(message.AddVariant("s", Variant("hi")), 0);  // now at the head
  // "ab": 28 + 2 + 4; "s": 28 + 1 + 4 (length) + 3 ("hi" and its zero).
  ASSERT_EQ(message.FlattenedSize(), 4u + 34u + 36u);

  std::vector<uint8_t> expected = Bytes({ 74, 0, 36, 36, 0, 1, T_STRING, 1 });
  Append(expected, "s");
  std::vector<uint8_t> element = Bytes({ 3 });
  expected.insert(expected.end(), element.begin(), element.end());
  Append(expected, std::string_view("hi\0", 3));
  std::vector<uint8_t> second = Bytes({ 0, 34, 34, 4, 1, T_INT32, 2 });
  expected.insert(expected.end(), second.begin(), second.end());
  Append(expected, "ab");
  std::vector<uint8_t> value = Bytes({ 7 });
  expected.insert(expected.end(), value.begin(), value.end());

  std::vector<uint8_t> flat = message.Flatten();
  EXPECT_EQ(flat, expected);
  std::vector<uint8_t> tooSmall(flat.size() - 1);
  EXPECT_EQ(message.Flatten(tooSmall.data(), tooSmall.size()), -1);

  Message read;
  ASSERT_EQ(read.Unflatten(flat.data(), flat.size()), 0);
  EXPECT_EQ(FieldNames(read), (std::vector<std::string> { "ab", "s" }));
  EXPECT_EQ(read.FlattenedSize(), message.FlattenedSize());
  EXPECT_NE(read, message);  // same fields, other order

  Message again;
  std::vector<uint8_t> flatAgain = read.Flatten();
  ASSERT_EQ(again.Unflatten(flatAgain.data(), flatAgain.size()), 0);
  EXPECT_EQ(again, message);             // two cycles restore the order
  EXPECT_EQ(Message(message), message);  // a copy keeps the order
}

TEST(MessageTest, AddDataAppendsElementsAndRejectsAWrongFixedSize) {
  Message message;
  int32_t nValue = 1;
  int16_t nShort = 2;
  ASSERT_EQ(message.AddData("n", T_INT32, &nValue, 4, true), 0);
  ASSERT_EQ(message.AddData("n", T_INT32, &nValue, 4, true), 0);
  // The field was created with 4-byte elements, so 2 bytes are refused; the count of 2 checked
  // below shows that the refused call added nothing.
  EXPECT_EQ(message.AddData("n", T_INT32, &nShort, 2, true), -1);
  ASSERT_EQ(message.AddData("n", T_INT16, &nShort, 2, true), 0);  // another type: another field
  ASSERT_EQ(message.AddData("v", T_STRING, "ab", 3, false), 0);
  ASSERT_EQ(message.AddData("v", T_STRING, "cdef", 5, false), 0);

  const MessageField_s* pField = message.FindField("n", T_INT32);
  ASSERT_NE(pField, nullptr);
  EXPECT_EQ(pField->m_nCount, 2u);
  EXPECT_EQ(message.FindField("n")->m_nType, T_INT16);  // the newest field is first in list order
  const MessageField_s* pText = message.FindField("v");
  Variant element;
  ASSERT_TRUE(Message::GetElementVariant(*pText, 1, element));
  EXPECT_EQ(element, Variant("cdef"));
  EXPECT_FALSE(Message::GetElementVariant(*pText, 2, element));
  // The fields take 37, 31 and 45 bytes, 117 with the total word. The string field pays 4 length
  // bytes for each element, the fixed ones pay none.
  EXPECT_EQ(message.FlattenedSize(), 4u + (28 + 1 + 8) + (28 + 1 + 2) + (28 + 1 + 4 + 3 + 4 + 5));

  // Two fields are called "n", one per type, and each call removes one of them. The third call
  // finds none, and the size falls back to 49, the string field plus the total word.
  EXPECT_EQ(message.RemoveName("n"), 0);
  EXPECT_EQ(message.RemoveName("n"), 0);
  EXPECT_EQ(message.RemoveName("n"), -1);
  EXPECT_EQ(message.FlattenedSize(), 4u + (28 + 1 + 4 + 3 + 4 + 5));
}

TEST(MessageTest, AddVariantStoresResourceIDsAsIdentitiesAndVector3AsSixteenBytes) {
  Message message;
  // Only 9 and 10 survive the conversion to an Identity; the other members of the resource ID are
  // not stored, so the value read back is compared with an Identity.
  ASSERT_EQ(message.AddVariant("r", Variant(VariantResourceID_s { 9, 10, true, { 1 } })), 0);
  ASSERT_EQ(message.AddVariant("v", Variant(Vector3_t { 1, 2, 3 })), 0);
  EXPECT_EQ(message.FindField("r")->m_nType, T_IDENTITY);
  EXPECT_EQ(message.FindField("v")->m_nElementSize, 16u);
  Variant value;
  ASSERT_TRUE(Message::GetElementVariant(*message.FindField("r"), 0, value));
  EXPECT_EQ(value, Variant(Identity_t { 9, 10 }));
  ASSERT_TRUE(Message::GetElementVariant(*message.FindField("v"), 0, value));
  EXPECT_EQ(value, Variant(Vector3_t { 1, 2, 3 }));
}

TEST(MessageTest, FindIntConvertsNumbersAndLeavesTheDefaultForOtherFields) {
  Message message;
  ASSERT_EQ(message.AddVariant("i8", Variant(int8_t { -3 })), 0);
  // Bit 32 is set so that the cut to the low 32 bits shows: 0x100000009 reads as 9. The fractions
  // below are cut toward zero, -2.9 to -2 and 7.5 to 7.
  ASSERT_EQ(message.AddVariant("i64", Variant(int64_t { 0x100000009 })), 0);
  ASSERT_EQ(message.AddVariant("b", Variant(true)), 0);
  ASSERT_EQ(message.AddVariant("f", Variant(-2.9f)), 0);
  ASSERT_EQ(message.AddVariant("d", Variant(7.5)), 0);
  ASSERT_EQ(message.AddVariant("s", Variant("12")), 0);
  ASSERT_EQ(message.AddVariant("p", Variant(IPoint_t { 1, 2 })), 0);
  const std::pair<const char*, int32_t> aFound[] = { { "i8", -3 }, { "i64", 9 }, { "b", 1 }, { "f", -2 }, { "d", 7 } };
  for (const auto& [pzName, nExpected] : aFound) {
    SCOPED_TRACE(pzName);
    int32_t nValue = 1234;
    EXPECT_EQ(message.FindInt(pzName, nValue), 0);
    EXPECT_EQ(nValue, nExpected);
  }
  for (const char* pzName : { "missing", "s", "p" }) {
    SCOPED_TRACE(pzName);
    // A value that no field holds, so a failing FindInt that wrote to its output would be noticed.
    // The string "12" is among the failures: text is not parsed into a number.
    int32_t nValue = 1234;
    EXPECT_EQ(message.FindInt(pzName, nValue), -1);
    EXPECT_EQ(nValue, 1234);
  }
}

TEST(MessageTest, DamagedBuffersAreRejectedWithALogLineAndLeaveTheMessageEmpty) {
  Message good;
  ASSERT_EQ(good.AddVariant("n", Variant(int32_t { 1 })), 0);
  ASSERT_EQ(good.AddVariant("s", Variant("text")), 0);
  const std::vector<uint8_t> flat = good.Flatten();
  // Returns a changed copy, so the cases stay independent and each has exactly one wrong word.
  auto withWord = [&](size_t nOffset, uint32_t nValue) {
    std::vector<uint8_t> bytes = flat;
    for (int i = 0; i < 4; ++i) bytes[nOffset + i] = static_cast<uint8_t>(nValue >> (8 * i));
    return bytes;
  };
  // The head field is "s" at offset 4: size at 12, element size at 16, count at 20, name length
  // at 28, its element's length at 33.
  struct Case_s {
    const char* m_pzName;
    std::vector<uint8_t> m_Bytes;
    const char* m_pzLog;
  };
  // The good buffer has 75 bytes: 4 for the total, 38 for "s" and 33 for "n". The element region
  // of "s" is 9 bytes, a length word and "text" with its zero. An element size of 3 with count 1
  // therefore covers only 3 of the 9 bytes and must fail, although nothing reaches past the end.
  const Case_s aCases[] = {
    { "shorter than the size field", { 1, 2 }, "too short" },
    { "total beyond the buffer", withWord(0, static_cast<uint32_t>(flat.size()) + 1), "mismatch between size" },
    { "total below four", withWord(0, 3), "mismatch between size" },
    { "truncated buffer", std::vector<uint8_t>(flat.begin(), flat.end() - 1), "mismatch between size" },
    { "field size beyond the total", withWord(12, 1000), "mismatch between size" },
    { "field size below its header", withWord(12, 4), "damaged field" },
    { "name longer than the field", withWord(28, 500), "damaged field" },
    { "no elements", withWord(20, 0), "damaged field" },
    { "huge element count", withWord(20, 0xFFFFFFFF), "damaged field" },
    { "element length beyond the field", withWord(33, 0x7FFFFFFF), "damaged field" },
    { "fixed size that does not fill the field", withWord(16, 3), "damaged field" },
  };
  LogCapture_c log;
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    // Without this, a line logged by an earlier case could satisfy the check of a later one.
    log.Clear();
    // Starts from a filled message, so being empty afterwards proves that the failed read dropped
    // the old fields.
    Message message = good;
    EXPECT_EQ(message.Unflatten(test.m_Bytes.data(), test.m_Bytes.size()), -1);
    EXPECT_TRUE(message.IsEmpty());
    EXPECT_EQ(message.FlattenedSize(), 4u);
    EXPECT_TRUE(log.Contains(test.m_pzLog));
  }
}

TEST(MessageTest, ElementsWhoseSizeDoesNotFitTheirTypeAreNotRead) {
  // An Int32 field claiming one-byte elements: structurally sound, but no Int32 can be read.
  std::vector<uint8_t> bytes = Bytes({ 4 + 28 + 1 + 1, 0, 30, 30, 1, 1, T_INT32, 1 });
  // The name and one element byte complete the 34 bytes. Element size 1 times count 1 fills the
  // field, so Unflatten accepts it; the mismatch with the type appears only when the element is
  // read as an Int32.
  Append(bytes, "n");
  bytes.push_back(5);
  Message message;
  ASSERT_EQ(message.Unflatten(bytes.data(), bytes.size()), 0);
  int32_t nValue = 77;
  EXPECT_EQ(message.FindInt("n", nValue), -1);
  EXPECT_EQ(nValue, 77);
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* pRoot = document.NewElement("Root");
  document.InsertEndChild(pRoot);
  // The unreadable element is left out, and as it is the field's only one, not even an empty child
  // is written.
  message.ToXml(pRoot);
  EXPECT_EQ(pRoot->FirstChildElement(), nullptr);
}

// Prints in tinyxml2's compact mode, without line breaks or indentation, so a test can compare the
// whole text. The returned string is a copy, because the printer owns its buffer and ends with
// this function.
std::string PrintXml(const Message& message) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* pRoot = document.NewElement("Root");
  document.InsertEndChild(pRoot);
  message.ToXml(pRoot);
  tinyxml2::XMLPrinter printer(nullptr, true);
  document.Print(&printer);
  return printer.CStr();
}

TEST(MessageTest, ThreeElementsWriteAnArrayAndReadBackAsOneField) {
  Message message;
  // Same name and type each time, so the three values become elements of one field, which is what
  // makes ToXml write an Array.
  for (int32_t n : { 1, 2, 3 }) ASSERT_EQ(message.AddVariant("list", Variant(n)), 0);
  ASSERT_EQ(message.AddVariant("lang", Variant("en")), 0);
  Message nested;
  ASSERT_EQ(nested.AddVariant("on", Variant(true)), 0);
  ASSERT_EQ(message.AddMessage("inner", nested), 0);

  std::string xml = PrintXml(message);
  // The string's text form includes its quotes, which XML escapes inside the attribute. Elements
  // inside the Array carry no name, as the Array holds it.
  EXPECT_EQ(xml,
            "<Root><Archive name=\"inner\"><Bool name=\"on\" value=\"true\"/></Archive>"
            "<String name=\"lang\" value=\"&quot;en&quot;\"/>"
            "<Array name=\"list\"><Int32 value=\"1\"/><Int32 value=\"2\"/><Int32 value=\"3\"/></Array></Root>");

  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
  Message read;
  read.FromXml(document.RootElement());
  const MessageField_s* pList = read.FindField("list", T_INT32);
  ASSERT_NE(pList, nullptr);
  EXPECT_EQ(pList->m_nCount, 3u);
  Variant value;
  ASSERT_TRUE(Message::GetElementVariant(*pList, 2, value));
  EXPECT_EQ(value, Variant(int32_t { 3 }));
  ASSERT_TRUE(Message::GetElementVariant(*read.FindField("lang"), 0, value));
  EXPECT_EQ(value, Variant("en"));
  ASSERT_TRUE(Message::GetElementVariant(*read.FindField("inner"), 0, value));
  // The nested message has a single field, so the order reversal of reading cannot disturb this
  // comparison.
  EXPECT_EQ(value.ToMessage(), nested);
  // Reading adds each field at the head: the XML order comes back reversed.
  EXPECT_EQ(FieldNames(read), (std::vector<std::string> { "list", "lang", "inner" }));
}

TEST(MessageTest, FromXmlMatchesNamesWithoutCaseAndSkipsWhatItCannotRead) {
  // Four children must yield no field: the void variant, the one without a name, the one without a
  // value and the unknown type. The rest mix letter case in the element names and use a
  // hexadecimal number, an unquoted string, a variant that names its own type and a number in
  // quotes.
  const char* pzXml =
      "<Root>"
      "<int32 name='a' value='0x10'/>"
      "<STRING name='plain' value='12'/>"
      "<Variant name='v' value='IPoint(3,4)'/>"
      "<Variant name='nothing' value='void'/>"
      "<Float name='f' value='\"2.5\"'/>"
      "<Int32 value='5'/>"
      "<Int32 name='novalue'/>"
      "<Unknown name='u' value='1'/>"
      "<array name='arr'><Bool value='yes'/><Bool value='true'/></array>"
      "</Root>";
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(pzXml), tinyxml2::XML_SUCCESS);
  Message message;
  ASSERT_EQ(message.AddVariant("old", Variant(int32_t { 1 })), 0);
  message.FromXml(document.RootElement());
  // FromXml replaces the contents rather than adding to them.
  EXPECT_EQ(message.FindField("old"), nullptr);
  std::vector<std::string> names = FieldNames(message);
  // Sorted because this test is about which fields arrive, not about their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string> { "a", "arr", "f", "plain", "v" }));
  Variant value;
  ASSERT_TRUE(Message::GetElementVariant(*message.FindField("a"), 0, value));
  EXPECT_EQ(value, Variant(int32_t { 16 }));
  ASSERT_TRUE(Message::GetElementVariant(*message.FindField("plain"), 0, value));
  EXPECT_EQ(value, Variant("12"));  // the text as written, not a number printed back
  ASSERT_TRUE(Message::GetElementVariant(*message.FindField("v"), 0, value));
  EXPECT_EQ(value, Variant(IPoint_t { 3, 4 }));
  ASSERT_TRUE(Message::GetElementVariant(*message.FindField("f"), 0, value));
  EXPECT_EQ(value, Variant(2.5f));
  const MessageField_s* pArray = message.FindField("arr", T_BOOL);
  ASSERT_NE(pArray, nullptr);
  EXPECT_EQ(pArray->m_nCount, 2u);
  ASSERT_TRUE(Message::GetElementVariant(*pArray, 0, value));
  EXPECT_EQ(value, Variant(false));  // "yes" is neither "true" nor a number
}

}  // namespace
