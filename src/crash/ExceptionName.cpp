/*
 * Looks a numeric exception code up in a small constant table, from the first row on, and returns
 * its text, or null when no row matches, so a caller has to test the result before printing it.
 */
#include "crash/ExceptionName.h"

namespace {

struct ExceptionNameEntry_s {
  uint32_t m_nCode;
  const char* m_pzName;
};

// Each code appears once, so the order of the rows does not change a result. The names are string
// literals, so a returned pointer stays valid for the whole run.
constexpr ExceptionNameEntry_s kExceptionNames[] = {
  { 0x80000001, "Guard Page" },
  { 0x80000002, "Datatype Misalignment" },
  { 0x80000003, "Breakpoint" },
  { 0x80000004, "Single Step" },
  { 0xC0000005, "Access Violation" },
  { 0xC0000006, "In Page Error" },
  { 0xC0000008, "Invalid Handle" },
  { 0xC000001D, "Illegal Instruction" },
  { 0xC0000025, "Non Continuable Exception" },
  { 0xC0000026, "Invalid Disposition" },
  { 0xC000008C, "Array Bounds Exceeded" },
  { 0xC000008D, "Floating Point Denormal Operand" },
  { 0xC000008E, "Floating Point Divide By Zero" },
  { 0xC000008F, "Floating Point Inexact Result" },
  { 0xC0000090, "Floating Point Invalid Operation" },
  { 0xC0000091, "Floating Point Overflow" },
  { 0xC0000092, "Floating Point Stack Check" },
  { 0xC0000093, "Floating Point Underflow" },
  { 0xC0000094, "Integer Divide By Zero" },
  { 0xC0000095, "Integer Overflow" },
  { 0xC0000096, "Privileged Instruction" },
  { 0xC00000FD, "Stack Overflow" },
};

}  // namespace

const char* ExceptionName(uint32_t nCode) {
  for (const ExceptionNameEntry_s& entry : kExceptionNames) {
    if (entry.m_nCode == nCode) return entry.m_pzName;
  }
  return nullptr;
}
