// Log sites.
//
//   ZERIN_LOG_FINE("Scheduling %s with delay %lld (ms)", name, delay);
//   ZERIN_LOG_INFO("Connected");
//   ZERIN_LOG_ERROR("Failed with error code %d: %s", code, body.c_str());
//
// Each expansion owns a function-local static `Location`, built the first
// time the site runs, which caches the site's level. The level test comes
// first: a suppressed line costs one integer comparison and evaluates none of
// its arguments. The format is checked like printf's.
//
// Soft assertions, which report to the host's metrics delegate, are in
// client/common/soft_assert.h.

#ifndef ZERIN_CLIENT_BASE_LOGGING_H_
#define ZERIN_CLIENT_BASE_LOGGING_H_

#include "client/base/instrumentation.h"
#include "client/base/location.h"

// Logs at `severity` (a zerin::LogLevel) with printf-style arguments.
#define ZERIN_LOG(severity, ...)                                          \
  do {                                                                    \
    static const ::zerin::Location zerin_log_site(                        \
        __func__, __FILE__, ::zerin::internal::ConstBasename(__FILE__),   \
        __LINE__);                                                        \
    if (zerin_log_site.level <= static_cast<int>(severity)) {             \
      ::zerin::LogPrintf(static_cast<int>(severity), &zerin_log_site,     \
                         __VA_ARGS__);                                    \
    }                                                                     \
  } while (false)

#define ZERIN_LOG_FINE(...) ZERIN_LOG(::zerin::LogLevel::kFine, __VA_ARGS__)
#define ZERIN_LOG_INFO(...) ZERIN_LOG(::zerin::LogLevel::kInfo, __VA_ARGS__)
#define ZERIN_LOG_ERROR(...) ZERIN_LOG(::zerin::LogLevel::kError, __VA_ARGS__)

#endif  // ZERIN_CLIENT_BASE_LOGGING_H_
