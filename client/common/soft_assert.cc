/*
 * Implements the shared failure path of every soft-assertion site: report to the delegate, log,
 * then trap if the delegate asks for it.
 */
#include "client/common/soft_assert.h"

#include <csignal>

namespace zerin {
namespace internal {

void SoftAssertFailed(MetricsDelegate* metrics_delegate,
                      const Location& report_site, const Location& log_site,
                      const char* expression) {
  if (metrics_delegate != nullptr) {
    metrics_delegate->RecordAssertion(report_site);
  }
  // A site whose file level is above ERROR writes no line, but the delegate has already been told.
  if (log_site.level <= static_cast<int>(LogLevel::kError)) {
    LogPrintf(static_cast<int>(LogLevel::kError), &log_site,
              "Assertion failed: %s", expression);
  }
  if (metrics_delegate != nullptr && metrics_delegate->break_on_assertion) {
    raise(SIGTRAP);  // stops in an attached debugger
  }
}

}  // namespace internal
}  // namespace zerin
