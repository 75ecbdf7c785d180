/* Compiles the whole xdelta3 library (encoder and decoder) as one translation unit. */
#include "xdelta3.c"

/* xdelta3 builds its instruction code table on first use, without a lock, and writes the entry
   it tests for "built" first: a thread that starts its first encode or decode while another is
   building the table can take the half-built table and write or read a wrong patch. Building it
   while the program loads, before any thread exists, leaves every later use a plain read. */
__attribute__((constructor)) static void ash_xdelta3_build_code_table(void) {
  (void)xd3_rfc3284_code_table();
}
