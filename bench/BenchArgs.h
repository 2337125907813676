// A benchmark's positional arguments: whole numbers above zero. Anything
// else ("--help" among them) prints the usage line and ends the program
// with 2, rather than running with a count of nothing.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Ends the program with the usage line when more than `most` arguments come.
inline void LimitArguments(int argc, int most, const char* usage) {
    if (argc - 1 <= most) return;
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
}

// Argument `index` as a count, or `fallback` when it is not given.
inline long CountArgument(int argc, char** argv, int index, long fallback, const char* usage) {
    if (index >= argc) return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(argv[index], &end, 10);
    if (end == argv[index] || *end != '\0' || errno != 0 || value <= 0 || value > 1000000000) {
        std::fprintf(stderr, "usage: %s\n", usage);
        std::exit(2);
    }
    return value;
}
