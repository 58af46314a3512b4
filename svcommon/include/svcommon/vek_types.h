#pragma once
// The fixed-width names of the suite's byte-oriented interfaces.

#include <cstdint>

typedef uint8_t BYTE;
typedef uint32_t UINT;
typedef int32_t BOOL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
