#pragma once
// Marks the symbols that libsvcommon exports; everything else stays hidden.
#define SVCOMMON_API __attribute__((visibility("default")))
