#include "base/commandlineflags.h"

#include <stdio.h>
#include <stdlib.h>

#include "absl/flags/marshalling.h"

namespace zerin {
namespace base {
namespace {

template <typename T>
T ValueFromEnvironment(const char* name, T default_value) {
  const char* text = getenv(name);
  if (text == nullptr) return default_value;
  T value;
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  char message[255];
  snprintf(message, sizeof(message),
           "ERROR: error parsing env variable '%s' with value '%s'%s%s\n", name,
           text, error.empty() ? "" : "; ", error.c_str());
  fputs(message, stderr);
  fflush(stderr);
  exit(1);
}

}  // namespace

bool BoolFromEnvironment(const char* name, bool default_value) {
  return ValueFromEnvironment(name, default_value);
}

int32_t Int32FromEnvironment(const char* name, int32_t default_value) {
  return ValueFromEnvironment(name, default_value);
}

int64_t Int64FromEnvironment(const char* name, int64_t default_value) {
  return ValueFromEnvironment(name, default_value);
}

uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value) {
  return ValueFromEnvironment(name, default_value);
}

double DoubleFromEnvironment(const char* name, double default_value) {
  return ValueFromEnvironment(name, default_value);
}

const char* StringFromEnvironment(const char* name, const char* default_value) {
  const char* text = getenv(name);
  return text != nullptr ? text : default_value;
}

}  // namespace base
}  // namespace zerin
