#include "client/base/location.h"

#include <string>

#include "client/base/instrumentation.h"

namespace zerin {
namespace {

// The level a site gets when it is built: the logger's level for `key`, or
// kInfo when there is no logger (after Cleanup). kInfo rather than kFine, so
// that a site first reached then does not print FINE lines for the rest of
// the process once a logger exists again.
int32_t SiteLevel(const char* key) {
  Instrumentation* instrumentation = Instrumentation::GetInstance();
  if (instrumentation == nullptr) return static_cast<int32_t>(LogLevel::kInfo);
  return instrumentation->LevelForFile(key);
}

}  // namespace

const char* LogLevelName(int level) {
  switch (level) {
    case 0:
      return "FINE";
    case 1:
      return "INFO";
    case 2:
      return "ERROR";
    case 3:
      return "NONE";
    case 4:
      return "UNASSIGNED";
    default:
      return "";
  }
}

const char* GetBasename(const char* path, int* stem_length) {
  const char* base = internal::ConstBasename(path);
  if (stem_length != nullptr) {
    int length = 0;
    while (base[length] != '\0' && base[length] != '.') ++length;
    *stem_length = length;
  }
  return base;
}

Location::Location(const char* function, const char* file,
                   const char* basename, int32_t line)
    : function(function),
      file(file),
      basename(basename),
      line(line),
      level(SiteLevel(basename)) {}

Location::Location(const char* function, const char* file, int32_t line)
    : function(function),
      file(file),
      basename(GetBasename(file)),
      line(line),
      level(SiteLevel(file)) {}

std::string Location::ToString() const {
  if (basename == nullptr) return std::string();
  std::string text(basename);
  text += ':';
  text += std::to_string(line);
  text += ':';
  if (function != nullptr) text += function;
  return text;
}

}  // namespace zerin
