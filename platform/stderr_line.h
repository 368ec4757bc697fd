// One line on standard error with one write, so that it stays one line
// beside other output. For the platform's start-up warnings.
#pragma once

#include <unistd.h>

#include <cstring>

namespace rtplatform {

inline void StderrLine(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

}  // namespace rtplatform
