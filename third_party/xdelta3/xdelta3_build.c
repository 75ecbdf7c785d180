/* Compiles the whole xdelta3 library (encoder and decoder) as one translation unit. */
#include "xdelta3.c"
