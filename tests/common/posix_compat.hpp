#pragma once
// The few POSIX calls the tests make (environment variables, temporary folders), for the
// Windows build. Elsewhere this header adds nothing.

#ifdef _WIN32
#include <direct.h>

#include <cstdlib>
#include <cstring>
#include <random>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return ::_putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  return ::_putenv_s(name, "");
}

// Fills the template's trailing XXXXXX and creates that folder; the template or null.
inline char* mkdtemp(char* pattern) {
  const std::size_t n = std::strlen(pattern);
  if (n < 6 || std::strcmp(pattern + n - 6, "XXXXXX") != 0) return nullptr;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = n - 6; i < n; ++i) pattern[i] = letters[random() % (sizeof letters - 1)];
    if (::_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}
#endif
