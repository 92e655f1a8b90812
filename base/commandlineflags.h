// Command-line flags of the foundation library.

#ifndef ZERIN_BASE_COMMANDLINEFLAGS_H_
#define ZERIN_BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <string>

namespace zerin {
namespace base {

// Readers of a flag's default from the environment. An unset variable gives
// `default_value`; a value that does not parse prints
// "ERROR: error parsing env variable '<name>' with value '<text>'" to standard
// error and ends the process with status 1.
bool BoolFromEnvironment(const char* name, bool default_value);
int32_t Int32FromEnvironment(const char* name, int32_t default_value);
int64_t Int64FromEnvironment(const char* name, int64_t default_value);
uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value);
double DoubleFromEnvironment(const char* name, double default_value);
const char* StringFromEnvironment(const char* name, const char* default_value);

}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_COMMANDLINEFLAGS_H_
