// Source locations and log severities.
//
// A `Location` names a place in the source: the enclosing function, the
// source file and the line. Log lines, posted tasks, trace spans and assertion
// reports all carry one. Each log site owns a function-local static
// `Location`, built the first time the site runs; building it also fixes the
// site's log level from the logger's per-file levels, so a suppressed line
// costs one integer comparison at the site afterwards.
//
// Sites normally build their locations through the macros of
// client/base/logging.h; code that posts a task makes one with
// `ZERIN_LOCATION()`:
//
//   void Timer::Start() {
//     const zerin::Location here = ZERIN_LOCATION();
//     here.ToString();  // "timer.cc:42:Start"
//   }
//
// The texts a `Location` points to are string literals of the program: they
// are never copied or freed.

#ifndef ZERIN_CLIENT_BASE_LOCATION_H_
#define ZERIN_CLIENT_BASE_LOCATION_H_

#include <cstdint>
#include <string>

namespace zerin {

// Represents the severity of the logged message. Lines are written with
// kFine, kInfo or kError only; as a site level, kNone and kUnassigned silence
// the site.
enum class LogLevel : int {
  kFine = 0,
  kInfo = 1,
  kError = 2,
  kNone = 3,
  kUnassigned = 4,
};

// "FINE", "INFO", "ERROR", "NONE" or "UNASSIGNED" for 0 to 4; "" otherwise.
const char* LogLevelName(int level);

// The part of `path` after its last '/' or '\' (all of `path` when it has
// neither). When `stem_length` is not null it receives the length of that
// basename up to its first '.', or its whole length when it has no '.'.
const char* GetBasename(const char* path, int* stem_length = nullptr);

namespace internal {

// Compile-time form of GetBasename, used by the site macros.
constexpr const char* ConstBasename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace internal

// A plain, copyable source position; copies carry the cached level along.
struct Location {
  // The constructor every site uses. Looks the site's level up by
  // `basename`.
  Location(const char* function, const char* file, const char* basename,
           int32_t line);

  // Derives the basename from `file` and looks the level up by the whole
  // `file` text.
  Location(const char* function, const char* file, int32_t line);

  // "basename:line:function"; the empty string when `basename` is null.
  std::string ToString() const;

  const char* function;  // enclosing function, e.g. "Initialize" or "operator()"
  const char* file;      // source path as the build gives it
  const char* basename;  // points into `file`
  int32_t line;          // 0: the site gave no line
  int32_t level;         // lowest severity this site prints (a LogLevel value)
};

}  // namespace zerin

// The `Location` of the current function, file and line, as a value. The
// record is a function-local static of the expansion site, built the first
// time the site runs (a GNU statement expression, which g++ and clang
// accept), so `__func__` names the enclosing function, "operator()" inside
// a lambda.
#define ZERIN_LOCATION()                                                  \
  (__extension__({                                                        \
    static const ::zerin::Location zerin_location_site(                   \
        __func__, __FILE__, ::zerin::internal::ConstBasename(__FILE__),   \
        __LINE__);                                                        \
    zerin_location_site;                                                  \
  }))

#endif  // ZERIN_CLIENT_BASE_LOCATION_H_
