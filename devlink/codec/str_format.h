#pragma once
// printf-style formatting into a std::string of exactly the needed size:
// every JSON event and command text is built this way, so no text is ever
// cut or written past a fixed buffer.

#include <string>

namespace vek {

std::string str_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vek
