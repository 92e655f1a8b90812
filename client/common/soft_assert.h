// Soft assertions: non-fatal checks reported to the host.
//
//   ZERIN_SOFT_ASSERT(metrics_delegate_, !access_token.empty());
//   // In a lambda that does a function's work later, reported as that
//   // function's own (a lambda's name says nothing to the host):
//   ZERIN_SOFT_ASSERT_IN("Start", metrics_delegate_, on_connection_callback);
//
// When the condition is false, the site reports its `Location` to
// `metrics_delegate->RecordAssertion` (skipped when the delegate is null),
// logs "Assertion failed: <condition as written>" at ERROR level, executes a
// breakpoint trap if the delegate's `break_on_assertion` is set, and carries
// on with the next statement. It changes no state and throws nothing of its
// own.

#ifndef ZERIN_CLIENT_COMMON_SOFT_ASSERT_H_
#define ZERIN_CLIENT_COMMON_SOFT_ASSERT_H_

#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/common/metrics_delegate.h"

namespace zerin {
namespace internal {

// Reports a failed soft assertion: `report_site` to the delegate,
// `log_site` to the logger (when its level allows ERROR lines).
void SoftAssertFailed(MetricsDelegate* metrics_delegate,
                      const Location& report_site, const Location& log_site,
                      const char* expression);

}  // namespace internal
}  // namespace zerin

#define ZERIN_SOFT_ASSERT(metrics_delegate, condition) \
  ZERIN_SOFT_ASSERT_IN(__func__, metrics_delegate, condition)

// The same, reported as an assertion of `function` (a string that lives for
// the program's life).
#define ZERIN_SOFT_ASSERT_IN(function, metrics_delegate, condition)         \
  do {                                                                      \
    if (!(condition)) {                                                     \
      static const ::zerin::Location zerin_assert_report_site(              \
          function, __FILE__, ::zerin::internal::ConstBasename(__FILE__),   \
          __LINE__);                                                        \
      static const ::zerin::Location zerin_assert_log_site(                 \
          function, __FILE__, ::zerin::internal::ConstBasename(__FILE__),   \
          __LINE__);                                                        \
      ::zerin::internal::SoftAssertFailed((metrics_delegate),               \
                                          zerin_assert_report_site,         \
                                          zerin_assert_log_site, #condition); \
    }                                                                       \
  } while (false)

#endif  // ZERIN_CLIENT_COMMON_SOFT_ASSERT_H_
