/*
 * Formats once into a stack buffer and runs a second pass straight into the string only when the
 * first reports a text that did not fit.
 */
#include "codec/str_format.h"

#include <cstdarg>
#include <cstdio>

namespace vek {

std::string str_format(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs this copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(&out[0], static_cast<size_t>(n) + 1, fmt, again);
  }
  va_end(again);
  return out;
}

}  // namespace vek
